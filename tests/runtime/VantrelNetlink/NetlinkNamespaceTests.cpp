// The session against the real kernel, inside a network namespace of the
// test's own: a worker thread unshares its network namespace, so the netlink
// socket it opens and the `ip` processes it starts see only that namespace,
// which the kernel removes when the thread ends, whatever the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "TestSupport.h"
#include "VantrelNetlink/NetlinkSession.h"

using namespace VantrelNetlink;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;
using VantrelExtras::MACAddress;
using Json = nlohmann::json;

namespace {

// Runs `ip -j` with the given arguments and parses its output, which gives the tests a view of the
// kernel that does not pass through NetlinkSession. A failed command is recorded as a test failure
// and yields an empty array, so callers can still search the result.
Json ipJson(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"ip", "-j"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = testsupport::runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  return result.exitStatus == 0 ? Json::parse(result.standardOutput) : Json::array();
}

// Runs `ip` for its effect. The ASSERT leaves this helper alone, so the calling test goes on after
// a failed command.
void ipCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = testsupport::runCommand(argv);
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
}

// Returns a pointer into the list, or null when no entry has that key with that value. The list
// must outlive the pointer, which is why callers keep the parsed output in a named variable while
// they use the entry.
const Json* findBy(const Json& list, const std::string& key, const std::string& value) {
  for (const auto& entry : list)
    if (entry.contains(key) && entry[key] == value) return &entry;
  return nullptr;
}

// Turns a refusal into a value that can be compared. If the operation succeeds the result is
// nullopt, which equals no error, so an unexpected success fails the comparison. Exceptions of
// other types pass through.
template <class F>
std::optional<NetlinkDataError> dataError(F&& operation) {
  try {
    operation();
  } catch (const NetlinkDataError& e) {
    return e;
  }
  return std::nullopt;
}

// Finds the interface name among the attributes. The kernel sends it with a closing nul byte,
// which is cut off: the bytes 'l', 'o', 0 give "lo". Without a name attribute the result is empty.
std::string linkName(const LinkResponse& link) {
  for (const auto& attribute : link.attrDatas())
    if (attribute.attribute.type == Constants::IFLA_IFNAME && !attribute.data.empty())
      return std::string(attribute.data.begin(), attribute.data.end() - 1);
  return {};
}

// Configures a bridge through the session, then checks each setting against what `ip` reports. The
// order of the steps matters, because later ones need the state that earlier ones leave in the
// kernel. Must run in a namespace of its own, since it expects to find nothing but loopback and
// adds default routes.
void configureAndCompare() {
  NetlinkSession session(std::make_shared<DefaultNetlinkSocket>());

  // A fresh namespace has only its loopback link.
  auto links = session.linkGet();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].isLoopback());
  EXPECT_EQ(linkName(links[0]), "lo");

  const std::string bridge = "narvobr0";
  const MACAddress mac("02:00:00:aa:bb:cc");
  session.linkAddBridge(bridge);
  // Brings the bridge up and sets its MTU to 1400. The link has to be up before the routes below,
  // as the kernel refuses routes through a link that is down.
  session.linkSet(bridge, true, 1400);
  session.linkSetAttributes(bridge, mac);
  session.addressAdd(bridge, CIDRv4("10.77.0.2/24"));
  session.addressAdd(bridge, CIDRv6("fd77::2/64"));
  session.routeAdd(bridge, CIDRv4("10.78.0.0/16"), IPv4Address("10.77.0.2"));
  session.routeAddDefault(bridge, IPv4Address("10.77.0.1"));
  session.routeAdd(bridge, CIDRv6("fd78::/64"));
  session.routeAddDefault(bridge, IPv6Address("fd77::1"));

  // The pair is made with `ip`, so this part depends on linkSetAttributes alone. One end then
  // joins the bridge, with no MAC address passed.
  ipCommand({"link", "add", "narvo-v0", "type", "veth", "peer", "name", "narvo-v1"});
  session.linkSetAttributes("narvo-v0", std::nullopt, bridge);

  auto shownLinks = ipJson({"link", "show"});
  const Json* shownBridge = findBy(shownLinks, "ifname", bridge);
  ASSERT_NE(shownBridge, nullptr) << shownLinks.dump();
  EXPECT_EQ((*shownBridge)["mtu"], 1400);
  EXPECT_EQ((*shownBridge)["address"], mac.description());
  auto flags = (*shownBridge)["flags"];
  // The flags arrive as a JSON array of names, so "UP" is searched for among them.
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags.dump();
  const Json* shownPort = findBy(shownLinks, "ifname", "narvo-v0");
  ASSERT_NE(shownPort, nullptr);
  EXPECT_EQ((*shownPort)["master"], bridge);

  auto listed = session.linkGet();
  // Both views should count loopback, the bridge and the two ends of the veth pair.
  EXPECT_EQ(listed.size(), shownLinks.size());
  auto ours = session.linkGet(bridge, true);
  ASSERT_EQ(ours.size(), 1u);
  // The index ties the session's answer to the very link that `ip` showed, beyond the matching
  // name.
  EXPECT_EQ(ours[0].interfaceIndex(), (*shownBridge)["ifindex"].get<int>());
  EXPECT_TRUE(ours[0].isEthernet());
  EXPECT_EQ(ours[0].address(), mac.bytes());
  EXPECT_TRUE(ours[0].getStatistics().has_value());

  auto addresses = ipJson({"addr", "show", "dev", bridge});
  ASSERT_EQ(addresses.size(), 1u);
  std::set<std::string> shownAddresses;
  for (const auto& info : addresses[0]["addr_info"])
    shownAddresses.insert(info["local"].get<std::string>() + "/" +
                          std::to_string(info["prefixlen"].get<int>()));
  EXPECT_TRUE(shownAddresses.contains("10.77.0.2/24")) << addresses.dump();
  EXPECT_TRUE(shownAddresses.contains("fd77::2/64")) << addresses.dump();

  auto routes4 = ipJson({"-4", "route", "show"});
  const Json* toBlock = findBy(routes4, "dst", "10.78.0.0/16");
  ASSERT_NE(toBlock, nullptr) << routes4.dump();
  EXPECT_EQ((*toBlock)["dev"], bridge);
  // The address passed as third argument to routeAdd shows up as the preferred source, and the
  // route has link scope because it names no gateway.
  EXPECT_EQ((*toBlock)["prefsrc"], "10.77.0.2");
  EXPECT_EQ((*toBlock)["scope"], "link");
  const Json* default4 = findBy(routes4, "dst", "default");
  ASSERT_NE(default4, nullptr) << routes4.dump();
  EXPECT_EQ((*default4)["gateway"], "10.77.0.1");
  EXPECT_EQ((*default4)["dev"], bridge);

  auto routes6 = ipJson({"-6", "route", "show"});
  const Json* toBlock6 = findBy(routes6, "dst", "fd78::/64");
  ASSERT_NE(toBlock6, nullptr) << routes6.dump();
  EXPECT_EQ((*toBlock6)["dev"], bridge);
  const Json* default6 = findBy(routes6, "dst", "default");
  ASSERT_NE(default6, nullptr) << routes6.dump();
  EXPECT_EQ((*default6)["gateway"], "fd77::1");

  // The kernel's refusals come back as its negative error numbers.
  EXPECT_EQ(dataError([&] { session.linkGet("narvo-none"); }), NetlinkDataError::responseError(-ENODEV));
  EXPECT_EQ(dataError([&] { session.linkAddBridge(bridge); }), NetlinkDataError::responseError(-EEXIST));
  // The same address with the same prefix is already on the bridge, so the kernel answers that it
  // exists.
  EXPECT_EQ(dataError([&] { session.addressAdd(bridge, CIDRv4("10.77.0.2/24")); }),
            NetlinkDataError::responseError(-EEXIST));

  // Takes the link down without passing an MTU; the check below looks for the missing "UP" flag.
  session.linkSet(bridge, false);
  auto linksAfter = ipJson({"link", "show"});
  auto down = findBy(linksAfter, "ifname", bridge);
  ASSERT_NE(down, nullptr);
  auto downFlags = (*down)["flags"];
  EXPECT_EQ(std::find(downFlags.begin(), downFlags.end(), "UP"), downFlags.end());

  session.linkDel(bridge);
  // A temporary list is enough here, as the pointer is compared with null and not followed.
  EXPECT_EQ(findBy(ipJson({"link", "show"}), "ifname", bridge), nullptr);
  // The bridge is already gone, so a second removal must be reported as an error and not pass
  // silently.
  EXPECT_THROW(session.linkDel(bridge), NetlinkDataError);
}

// Runs body on a thread of its own in a new network namespace, which the
// kernel removes when the thread ends; with the reason when the namespace
// cannot be made.
std::optional<std::string> inOwnNamespace(const std::function<void()>& body) {
  // Written by the worker and read after join, which orders the two accesses, so no lock is
  // needed.
  int unshareError = 0;
  std::thread worker([&] {
    // unshare moves just the calling thread into the new namespace. Doing this on a worker leaves
    // the thread that runs the tests where it was.
    if (::unshare(CLONE_NEWNET) != 0) {
      unshareError = errno;
      return;
    }
    // An exception that left the thread function would end the whole process, so it is turned into
    // a test failure here.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected error: " << e.what();
    }
  });
  worker.join();
  if (unshareError == 0) return std::nullopt;
  return std::string("cannot create a network namespace: ") + std::strerror(unshareError);
}

TEST(NetlinkNamespaceTest, ConfiguresLinksAddressesAndRoutesInOwnNamespace) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("ip");
  // A reason comes back when unshare failed, for example for lack of permission, and the test is
  // then skipped rather than failed.
  if (auto reason = inOwnNamespace(configureAndCompare)) GTEST_SKIP() << *reason;
}

TEST(NetlinkNamespaceTest, AddsVethPairsHereAndWithThePeerInAnotherNamespace) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("ip");
  auto reason = inOwnNamespace([] {
    // Made inside the lambda, and so on the worker thread: a socket belongs to the namespace of
    // the thread that opens it.
    NetlinkSession session(std::make_shared<DefaultNetlinkSocket>());
    session.linkAddVeth("narvo-a0", "narvo-a1");
    // The -d option adds the "linkinfo" details, where the kind of link is found.
    auto links = ipJson({"-d", "link", "show"});
    for (const char* name : {"narvo-a0", "narvo-a1"}) {
      const Json* link = findBy(links, "ifname", name);
      ASSERT_NE(link, nullptr) << links.dump();
      EXPECT_EQ((*link)["linkinfo"]["info_kind"], "veth");
    }

    // The other namespace belongs to a thread that waits until it has been
    // looked at; the peer is made there by that thread's id.
    std::mutex mutex;
    // Serves both directions of the handshake: the other thread announces its id, and this one
    // announces that it has looked. Both variables are accessed under the mutex.
    std::condition_variable changed;
    pid_t otherThread = 0;
    bool looked = false;
    std::vector<std::string> seenThere;
    std::thread other([&] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      std::unique_lock lock(mutex);
      // Published after unshare has succeeded, so a nonzero id tells the waiting thread that the
      // new namespace exists.
      otherThread = ::gettid();
      changed.notify_all();
      // Keeps the thread, and with it the namespace, alive until the links have been listed on the
      // other side. The wait releases the mutex, which lets the other thread see the id.
      changed.wait(lock, [&] { return looked; });
      // This socket is opened after unshare, so it lists the links of the new namespace.
      NetlinkSession there(std::make_shared<DefaultNetlinkSocket>());
      for (const auto& link : there.linkGet()) seenThere.push_back(linkName(link));
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return otherThread != 0; }));
    }
    // The third argument selects the namespace for the peer: narvo-b0 stays here and narvo-b1 goes
    // to the thread's namespace.
    session.linkAddVeth("narvo-b0", "narvo-b1", otherThread);
    // Looked at while the other namespace lives: its end leaves with it.
    auto here = ipJson({"link", "show"});
    {
      std::lock_guard lock(mutex);
      looked = true;
    }
    changed.notify_all();
    // After the join seenThere is complete and can be read without the mutex.
    other.join();
    EXPECT_NE(findBy(here, "ifname", "narvo-b0"), nullptr) << here.dump();
    EXPECT_EQ(findBy(here, "ifname", "narvo-b1"), nullptr) << here.dump();
    // The peer joins the loopback link that each new namespace has. The order of the kernel's list
    // is left open.
    EXPECT_THAT(seenThere, testing::UnorderedElementsAre("lo", "narvo-b1"));
    // narvo-a0 was made at the start and still exists, so its name is taken even though narvo-c1
    // would be free.
    EXPECT_EQ(dataError([&] { session.linkAddVeth("narvo-a0", "narvo-c1"); }),
              NetlinkDataError::responseError(-EEXIST));
  });
  if (reason) GTEST_SKIP() << *reason;
}

}  // namespace
