// The API server's networks: address blocks from the pool and as asked for,
// the built-in network, the refusals, what survives a restart and what a
// crash leaves, and (as root, in the test program's own network namespace)
// the bridges with their gateway addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "APIServerTesting.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/NetworkBridge.h"
#include "apiserver/NetworkService.h"
#include "apiserver/Subnets.h"

namespace fs = std::filesystem;
using apiserver::NetworkEntry;
using apiserver::NetworkService;
using apiservertest::errorOf;
using apiservertest::linkAddresses;
using ContainerResource::ContainerSnapshot;
using ContainerResource::NetworkConfiguration;
using ContainerResource::NetworkMode;
using ContainerResource::NetworkResource;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;

namespace {

ContainerLog::Logger testLog() {
  return ContainerLog::Logger("apiserver-tests");
}

// Turns address text into blocks and passes a missing one on as nullopt, which leaves the service
// to pick an IPv4 block from its pool. The defaults describe a request the service accepts, so a
// test spells out just the part it is about.
NetworkConfiguration network(const std::string& name, std::optional<std::string> subnet = std::nullopt,
                             std::optional<std::string> subnet6 = std::nullopt,
                             std::map<std::string, std::string> options = {},
                             std::string plugin = "container-network-vmnet") {
  std::optional<CIDRv4> block;
  if (subnet) block.emplace(*subnet);
  std::optional<CIDRv6> block6;
  if (subnet6) block6.emplace(*subnet6);
  return NetworkConfiguration(name, NetworkMode::nat, block, block6, {}, std::move(plugin),
                              std::move(options));
}

// The network is named in the container's configuration, under the container's own id. A test puts
// such snapshots into containers_ to make a network count as in use.
ContainerSnapshot containerOn(const std::string& id, const std::string& networkName) {
  auto snapshot = apiservertest::containerSnapshot(id);
  snapshot.configuration.networks = {apiservertest::attachment(networkName, id)};
  return snapshot;
}

// Keeps the order in which the service lists its networks, so comparing the result checks that
// order along with the names.
std::vector<std::string> ids(const std::vector<NetworkResource>& networks) {
  std::vector<std::string> names;
  for (const auto& network : networks) names.push_back(network.id());
  return names;
}

// Every service a test opens works on the same appRoot_, so opening another one plays the part of
// a server restart: it has to find what the earlier one wrote. The stored containers are handed
// over separately through containers_, and changing them touches no network record.
class Networks : public ::testing::Test {
 protected:
  // The callback captures the fixture and reads containers_ when the service calls it, not when
  // the service is opened. A test may therefore fill containers_ after open(), but the service
  // must not outlive the fixture.
  std::unique_ptr<NetworkService> open(NetworkService::Settings settings = {}) {
    return std::make_unique<NetworkService>(
        appRoot_.path(), settings, [this] { return containers_; }, testLog());
  }

  testsupport::TemporaryDirectory appRoot_;
  std::vector<ContainerSnapshot> containers_;
};

TEST(Subnets, PoolBlocksSkipEveryOverlap) {
  struct Case {
    std::vector<std::string> taken;
    // nullopt stands for a pool with no free block.
    std::optional<std::string> expected;
  } cases[] = {
      {{}, "192.168.64.0/24"},
      {{"192.168.64.0/24"}, "192.168.65.0/24"},
      {{"192.168.65.0/24"}, "192.168.64.0/24"},
      {{"192.168.64.128/25", "192.168.65.7/32"}, "192.168.66.0/24"},
      {{"192.168.64.0/23", "10.0.0.0/8"}, "192.168.66.0/24"},
      {{"192.168.0.0/16"}, std::nullopt},
      {{"192.168.64.0/18"}, std::nullopt},
      {{"192.168.64.0/19", "192.168.96.0/20", "192.168.112.0/21", "192.168.120.0/22", "192.168.124.0/23",
        "192.168.126.0/24"},
       "192.168.127.0/24"},
  };
  for (const auto& [taken, expected] : cases) {
    std::vector<CIDRv4> blocks;
    for (const auto& text : taken) blocks.emplace_back(text);
    const auto free = apiserver::freePoolSubnet(blocks);
    // Both sides are optional text, so a found block and an exhausted pool go through one
    // comparison. The printed list of taken blocks tells which case failed.
    EXPECT_EQ(free ? std::optional(free->description()) : std::nullopt, expected)
        << ::testing::PrintToString(taken);
  }
  // Overlap has to hold whichever block comes first, so the wide and the narrow block are tried in
  // both orders.
  EXPECT_TRUE(apiserver::overlaps(CIDRv4("10.1.0.0/16"), CIDRv4("10.1.200.0/24")));
  EXPECT_TRUE(apiserver::overlaps(CIDRv4("10.1.200.0/24"), CIDRv4("10.1.0.0/16")));
  EXPECT_FALSE(apiserver::overlaps(CIDRv4("10.1.0.0/16"), CIDRv4("10.2.0.0/16")));
  // A /48 leaves the fourth group open and so contains fd00:0:0:1::/64. Below, both prefixes are
  // /64 and differ in that very group, so they lie side by side without touching.
  EXPECT_TRUE(apiserver::overlaps(CIDRv6("fd00::/48"), CIDRv6("fd00:0:0:1::/64")));
  EXPECT_FALSE(apiserver::overlaps(CIDRv6("fd00::/64"), CIDRv6("fd00:0:0:1::/64")));
}

TEST_F(Networks, TheBuiltinNetworkExistsFromTheFirstStart) {
  // The service is a temporary and is gone at the end of this statement, so the second open()
  // further down has nothing but the directory to go by.
  const auto networks = open()->list();
  ASSERT_EQ(ids(networks), std::vector<std::string>{"default"});
  const auto& builtin = networks.front();
  EXPECT_TRUE(builtin.isBuiltin());
  EXPECT_EQ(builtin.configuration().mode(), NetworkMode::nat);
  EXPECT_EQ(builtin.configuration().plugin(), "container-network-vmnet");
  EXPECT_EQ(builtin.status().ipv4Subnet().description(), "192.168.64.0/24");
  // The gateway is the first address after the network address of the block.
  EXPECT_EQ(builtin.status().ipv4Gateway().description(), "192.168.64.1");
  EXPECT_FALSE(builtin.status().ipv6Subnet());
  // A second start keeps the same network.
  const auto again = open()->list();
  ASSERT_EQ(ids(again), std::vector<std::string>{"default"});
  // Name and block would come out the same for a network made afresh; the equal creation date is
  // what shows that the stored record was read back.
  EXPECT_EQ(again.front().creationDate(), builtin.creationDate());
}

TEST_F(Networks, TheBuiltinNetworkTakesTheConfiguredBlocks) {
  const auto networks =
      open({.defaultSubnet = CIDRv4("10.20.30.40/16"), .defaultSubnetV6 = CIDRv6("fd42::/64")})->list();
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks.front().status().ipv4Subnet().description(), "10.20.0.0/16");
  EXPECT_EQ(networks.front().status().ipv4Gateway().description(), "10.20.0.1");
  // Stops the test here if there is no IPv6 subnet, since the next line dereferences it.
  ASSERT_TRUE(networks.front().status().ipv6Subnet());
  EXPECT_EQ(networks.front().status().ipv6Subnet()->description(), "fd42::/64");
}

TEST_F(Networks, BlocksComeFromThePoolOrAsAskedAndNeverOverlap) {
  auto service = open();
  EXPECT_EQ(service->create(network("backend")).status().ipv4Subnet().description(), "192.168.65.0/24");
  const auto asked = service->create(network("lab", "10.1.2.3/16", "fd00:1::5/64"));
  EXPECT_EQ(asked.status().ipv4Subnet().description(), "10.1.0.0/16");
  EXPECT_EQ(asked.status().ipv4Gateway().description(), "10.1.0.1");
  // The IPv6 block is cut to its prefix in the same way as the IPv4 one: the trailing 5 of
  // fd00:1::5/64 lies in the host half and goes.
  EXPECT_EQ(asked.status().ipv6Subnet()->description(), "fd00:1::/64");
  // What was asked for is kept as it was given.
  EXPECT_EQ(asked.configuration().ipv4Subnet()->description(), "10.1.2.3/16");
  // The block of lab lies outside the pool and uses up nothing in it, so after .65 comes .66.
  EXPECT_EQ(service->create(network("third")).status().ipv4Subnet().description(), "192.168.66.0/24");
  // A freed block is handed out again.
  service->delete_("backend");
  // The search starts from the bottom of the pool again, so the gap at .65 is filled before .67 is
  // considered.
  EXPECT_EQ(service->create(network("fourth")).status().ipv4Subnet().description(), "192.168.65.0/24");
  // The list follows the order of creation: fourth comes last although its block is lower than
  // that of third.
  EXPECT_EQ(ids(service->list()), (std::vector<std::string>{"default", "lab", "third", "fourth"}));
}

TEST_F(Networks, RefusalsKeepNothing) {
  auto service = open();
  // This network supplies the name and the two blocks that several of the cases below collide
  // with.
  service->create(network("lab", "10.1.0.0/16", "fd00:1::/64"));
  // The expected text holds the error code as well as the message. The case with
  // fd00:1:0:0:8000::/65 asks for a free IPv4 block together with the upper half of lab's /64, so
  // it can fail on the IPv6 prefix alone. A /31 has just two addresses, which is why the shortest
  // accepted block is a /30.
  struct Case {
    NetworkConfiguration configuration;
    std::string error;
  } cases[] = {
      {network("none"), "invalidArgument: \"network name none is reserved: it stands for no network\""},
      {network("lab"), "exists: \"network lab already exists\""},
      {network("default"), "exists: \"network default already exists\""},
      {network("x", "10.1.200.0/24"),
       "exists: \"subnet 10.1.200.0/24 overlaps the subnet 10.1.0.0/16 of network lab\""},
      {network("x", "192.168.0.0/16"),
       "exists: \"subnet 192.168.0.0/16 overlaps the subnet 192.168.64.0/24 of network default\""},
      {network("x", "10.9.0.0/31"),
       "invalidArgument: \"subnet 10.9.0.0/31 leaves no room for containers: its prefix length must be 30 or "
       "less\""},
      {network("x", "10.9.0.0/24", "fd00:1:0:0:8000::/65"),
       "exists: \"IPv6 prefix fd00:1:0:0:8000::/65 overlaps the prefix fd00:1::/64 of network lab\""},
      {network("x", std::nullopt, std::nullopt, {{"mtu", "9000"}}),
       "invalidArgument: \"network plugin container-network-vmnet takes no option, but mtu was given\""},
      {network("x", std::nullopt, std::nullopt, {}, "other-plugin"),
       "invalidArgument: \"network plugin other-plugin is not supported\""},
  };
  // The cases run against one service, so a refused network that was kept by mistake could change
  // the outcome of a later case that also uses the name x.
  for (const auto& [configuration, error] : cases)
    EXPECT_EQ(errorOf([&] { service->create(configuration); }), error);
  EXPECT_EQ(ids(service->list()), (std::vector<std::string>{"default", "lab"}));
  // A newly opened service reads the records from disk, so this shows that no refused network was
  // written there, while the line before covers the running service.
  EXPECT_EQ(ids(open()->list()), (std::vector<std::string>{"default", "lab"}));
}

// The third numbers of the blocks join up without a gap: 64 is the built-in network, then 65,
// 66-67, 68-71, 72-79, 80-95 and 96-127. That is the whole pool, so a network that names no subnet
// must be refused.
TEST_F(Networks, ThePoolRunsOut) {
  auto service = open();
  service->create(network("wide", "192.168.65.0/24"));
  service->create(network("rest", "192.168.66.0/23"));
  service->create(network("more", "192.168.68.0/22"));
  service->create(network("most", "192.168.72.0/21"));
  service->create(network("half", "192.168.80.0/20"));
  service->create(network("top", "192.168.96.0/19"));
  EXPECT_EQ(errorOf([&] { service->create(network("late")); }),
            "invalidState: \"no free subnet left for network late; give it one with --subnet\"");
}

TEST_F(Networks, DeletionRefusesTheBuiltinNetworkAndNetworksInUse) {
  auto service = open();
  service->create(network("web"));
  service->create(network("idle"));
  // Set after the networks were made, which works because the service asks for the containers
  // anew. Two containers share web so that the refusal has to name both.
  containers_ = {containerOn("c1", "web"), containerOn("c2", "web")};
  EXPECT_EQ(errorOf([&] { service->delete_("default"); }),
            "invalidArgument: \"cannot delete a builtin network: default\"");
  EXPECT_EQ(errorOf([&] { service->delete_("web"); }),
            "invalidState: \"network web is in use by container(s) c1, c2\"");
  EXPECT_EQ(errorOf([&] { service->delete_("nosuch"); }), "notFound: \"network nosuch not found\"");
  // Goes through because neither container names idle, even though other networks are in use.
  service->delete_("idle");
  EXPECT_EQ(ids(service->list()), (std::vector<std::string>{"default", "web"}));
  // The deletion must also have reached the disk, or idle would be back after a restart.
  EXPECT_EQ(ids(open()->list()), (std::vector<std::string>{"default", "web"}));
}

TEST_F(Networks, AStartFinishesWhatACrashCutShort) {
  // The temporary service has ended before the records below are written behind its back.
  open()->create(network("kept"));
  // Records as a crash leaves them: one being made, one being deleted, and a
  // directory whose record was never written.
  {
    // The store writes to the same directory as the service and uses the same entity name, so the
    // next start takes these records for its own. The inner scope ends the store before that
    // service opens.
    ContainerPersistence::FilesystemEntityStore<NetworkEntry> store(appRoot_ / "networks", "network",
                                                                    testLog());
    const ContainerResource::NetworkStatus status(CIDRv4("10.7.0.0/24"),
                                                  VantrelExtras::IPv4Address("10.7.0.1"), std::nullopt);
    store.create(
        {NetworkResource(network("half-made"), status), std::nullopt, NetworkEntry::State::creating});
    const ContainerResource::NetworkStatus other(CIDRv4("10.8.0.0/24"),
                                                 VantrelExtras::IPv4Address("10.8.0.1"), std::nullopt);
    // Unlike half-made, this network was on its way out, yet the result at the next start is the
    // same: a network that is not fully there is removed, not completed. The nullopt says that no
    // bridge belongs to it.
    store.create({NetworkResource(network("half-gone"), other), std::nullopt, NetworkEntry::State::deleting});
  }
  fs::create_directories(appRoot_ / "networks" / "torn");
  // Only the temporary file is there, holding the broken start of a JSON text, so the directory
  // has no finished record to read a state from.
  testsupport::writeFile(appRoot_ / "networks" / "torn" / ".entity.json.tmp", "{");

  auto service = open();
  EXPECT_EQ(ids(service->list()), (std::vector<std::string>{"default", "kept"}));
  // The leftovers must go from the disk too, including torn, which never shows up in the list
  // because it has no record.
  EXPECT_EQ(testsupport::namesIn(appRoot_ / "networks"), (std::vector<std::string>{"default", "kept"}));
  // Their blocks are free again.
  EXPECT_EQ(service->create(network("again", "10.7.0.0/24")).status().ipv4Subnet().description(),
            "10.7.0.0/24");
}

class Bridges : public Networks {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown is still called.
    if (!testsupport::isRoot()) GTEST_SKIP() << "bridges need root";
    NARVO_REQUIRE_PROGRAM("ip");
    // The program runs in a namespace of its own: its only link so far is
    // the loopback.
    const auto links = testsupport::runCommand({"ip", "-o", "link", "show"});
    // With -o, ip prints one line per link, so the newlines count the links. The assertion keeps
    // the tests from making and deleting bridges in the machine's own network, and it also trips
    // when an earlier test left a bridge behind.
    ASSERT_EQ(std::count(links.standardOutput.begin(), links.standardOutput.end(), '\n'), 1)
        << "not in a private network namespace:\n"
        << links.standardOutput;
  }
  // Bridges belong to the network namespace and not to appRoot_, so removing the directory does
  // not remove them. The list holds the names these tests can create; the results are ignored
  // because a given test makes just some of them.
  void TearDown() override {
    for (const char* bridge : {"nvc0a84000-24", "nvc0a84100-24", "nv0a010000-16", "nv0a070000-24"})
      testsupport::runCommand({"ip", "link", "del", bridge});
  }
};

TEST_F(Bridges, EachNetworkHasABridgeWithItsGatewayUntilItIsDeleted) {
  // Opening the service is enough to give the built-in network its bridge; no create call is
  // needed.
  auto service = open({.makeBridges = true});
  EXPECT_EQ(linkAddresses("nvc0a84000-24"), std::vector<std::string>{"192.168.64.1/24"});
  service->create(network("lab", "10.1.2.0/16", "fd00:1::/64"));
  EXPECT_EQ(linkAddresses("nv0a010000-16"), std::vector<std::string>{"10.1.0.1/16"});
  const auto addresses6 =
      testsupport::runExpectingSuccess({"ip", "-6", "-o", "addr", "show", "dev", "nv0a010000-16"});
  // The IPv6 gateway is likewise the first address of its prefix. It is searched for in the text
  // because a link usually has a link-local IPv6 address as well.
  EXPECT_NE(addresses6.find("fd00:1::1/64"), std::string::npos) << addresses6;
  const auto link = nlohmann::json::parse(
      testsupport::runExpectingSuccess({"ip", "-j", "-d", "link", "show", "dev", "nv0a010000-16"}));
  const auto flags = link.at(0).at("flags").get<std::vector<std::string>>();
  // An address alone would not do: the link must also have been switched on. UP says just that,
  // and holds even while a bridge has no ports.
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << link.dump();
  EXPECT_EQ(link.at(0).value("link_type", ""), "ether");
  EXPECT_EQ(link.at(0).at("linkinfo").at("info_kind"), "bridge");

  service->delete_("lab");
  EXPECT_FALSE(linkAddresses("nv0a010000-16"));
  // Deleting lab must leave the bridges of other networks alone.
  EXPECT_TRUE(linkAddresses("nvc0a84000-24"));

  // A start makes again the bridges that are gone (the machine started anew).
  testsupport::runExpectingSuccess({"ip", "link", "del", "nvc0a84000-24"});
  // The new service is built before the assignment destroys the old one, so what brings the bridge
  // back is the start itself.
  service = open({.makeBridges = true});
  EXPECT_EQ(linkAddresses("nvc0a84000-24"), std::vector<std::string>{"192.168.64.1/24"});
}

TEST_F(Bridges, ABridgeOfANetworkCutShortIsRemovedAtStart) {
  open({.makeBridges = true});
  {
    ContainerPersistence::FilesystemEntityStore<NetworkEntry> store(appRoot_ / "networks", "network",
                                                                    testLog());
    const ContainerResource::NetworkStatus status(CIDRv4("10.7.0.0/24"),
                                                  VantrelExtras::IPv4Address("10.7.0.1"), std::nullopt);
    // The bridge is really made and the record below names it, as when a server dies between
    // making a bridge and marking its network as finished.
    apiserver::ensureBridge("nv0a070000-24", status);
    store.create(
        {NetworkResource(network("half-made"), status), "nv0a070000-24", NetworkEntry::State::creating});
  }
  // Without this check the test would pass even if the bridge had never been there to remove.
  ASSERT_TRUE(linkAddresses("nv0a070000-24"));
  auto service = open({.makeBridges = true});
  EXPECT_FALSE(linkAddresses("nv0a070000-24"));
  EXPECT_EQ(ids(service->list()), std::vector<std::string>{"default"});
}

TEST_F(Bridges, WithoutBridgesTheRecordsStillWork) {
  auto service = open({.makeBridges = false});
  // The network is recorded in full, with its block, but gets no bridge; the later start has to
  // work out the bridge from this record.
  service->create(network("lab", "10.1.0.0/16"));
  EXPECT_FALSE(linkAddresses("nvc0a84000-24"));
  EXPECT_FALSE(linkAddresses("nv0a010000-16"));
  EXPECT_EQ(ids(service->list()), (std::vector<std::string>{"default", "lab"}));
  // Started as root later, the server gives every network its bridge.
  service = open({.makeBridges = true});
  EXPECT_EQ(linkAddresses("nv0a010000-16"), std::vector<std::string>{"10.1.0.1/16"});
}

}  // namespace
