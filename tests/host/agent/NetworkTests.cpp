/*
 * Configures a guest's network through the agent and reads the result back with ip and cat run in
 * the guest, so the checks do not rest on the agent's own answers. The network and its interface
 * are members built with the fixture object, so they exist before SetUp boots the VM and asks for
 * its interfaces.
 */
#include <nlohmann/json.hpp>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "Vantrel/VmnetNetwork.h"

namespace {

using agenttests::AgentGuest;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;

// A guest with one interface on a network of its own (inside the test's
// private network namespace).
class AgentNetwork : public AgentGuest {
 protected:
  std::vector<std::shared_ptr<Vantrel::Interface>> interfaces() override { return {interface}; }

  // ip -j prints an array, hence the [0] where one device is asked for. Output that is not JSON,
  // such as none at all, makes parse throw and fails the test.
  nlohmann::json json(std::vector<std::string> args) {
    return nlohmann::json::parse(inGuest(std::move(args)));
  }

  // Declared before the interface, which is created from it; members are initialised in this order
  // and destroyed in reverse.
  Vantrel::VmnetNetwork network{vmnet::VMNET_SHARED_MODE, CIDRv4("192.168.150.0/24"), std::nullopt};
  std::shared_ptr<Vantrel::Interface> interface = network.createInterface("c1");
};

TEST_F(AgentNetwork, InterfaceAddressesAndRoutesAsIpSeesThem) {
  agent->down("eth0");
  EXPECT_EQ(json({"ip", "-j", "link", "show", "dev", "eth0"})[0]["operstate"], "DOWN");
  // The interface as the container layer sets it up; twice is the same as once.
  agent->setupInterface(*interface, "eth0", true);
  agent->setupInterface(*interface, "eth0", true);
  // 1400 differs from Ethernet's usual 1500, so the check below shows that the argument was
  // applied.
  agent->up("eth0", 1400);
  agent->addressAdd("eth0",
                    VantrelExtras::InterfaceAddress(CIDRv4("192.168.151.7/24"), CIDRv6("fd00:151::7/64")));
  // The address comes first because Linux accepts a route's source address only if the machine
  // already has it.
  agent->routeAddLink("eth0",
                      VantrelExtras::LinkRoute(IPv4Address("10.99.0.1"), IPv4Address("192.168.151.7")));

  const auto link = json({"ip", "-j", "link", "show", "dev", "eth0"})[0];
  EXPECT_EQ(link["mtu"], 1400);
  EXPECT_THAT(link["flags"].dump(), testing::HasSubstr("\"UP\""));

  std::vector<std::string> addresses;
  const auto shown = json({"ip", "-j", "addr", "show", "dev", "eth0"});
  for (const auto& address : shown[0]["addr_info"])
    addresses.push_back(address["local"].get<std::string>() + "/" +
                        std::to_string(address["prefixlen"].get<int>()));
  // A superset, as the kernel may add addresses of its own, such as an IPv6 link-local one.
  EXPECT_THAT(addresses,
              testing::IsSupersetOf({std::string("192.168.150.2/24"), std::string("192.168.151.7/24"),
                                     std::string("fd00:151::7/64")}))
      << testing::PrintToString(addresses);

  const auto routes = json({"ip", "-j", "route", "show", "dev", "eth0"});
  bool linkRoute = false;
  bool defaultRoute = false;
  for (const auto& route : routes) {
    // value() gives an empty string for a route that lacks the key, so routes without a source
    // address or gateway are passed over.
    if (route["dst"] == "10.99.0.1" && route.value("prefsrc", "") == "192.168.151.7" &&
        route["scope"] == "link")
      linkRoute = true;
    if (route["dst"] == "default" && route.value("gateway", "") == "192.168.150.1") defaultRoute = true;
  }
  EXPECT_TRUE(linkRoute) << routes.dump();
  EXPECT_TRUE(defaultRoute) << routes.dump();
}

TEST_F(AgentNetwork, FailuresAsTheirStatus) {
  struct Case {
    const char* name;
    std::function<void()> call;
    Vantrel::SandboxContext::StatusCode code;
  };
  const Case cases[] = {
      {"unknown interface", [&] { agent->up("eth9", std::nullopt); },
       Vantrel::SandboxContext::StatusCode::notFound},
      {"bad destination",
       [&] { agent->routeAddDefault("eth0", VantrelExtras::DefaultRoute(IPv4Address("10.1.1.1"))); },
       Vantrel::SandboxContext::StatusCode::failedPrecondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // FAIL leaves the whole test, so the rows after a call that wrongly succeeds are not tried.
      FAIL() << "succeeded";
    } catch (const Vantrel::SandboxContext::RPCError& error) {
      EXPECT_EQ(error.code(), c.code) << error.description();
    }
  }
}

TEST_F(AgentNetwork, ResolverAndHostsFilesInTheContainerRoot) {
  mountContainerRoot("c1");
  agent->configureDNS(Vantrel::DNS{{"192.168.150.1"}, "example.test", {"example.test"}, {"ndots:2"}},
                      rootfsPath("c1"));
  agent->configureHosts(
      Vantrel::Hosts{{Vantrel::Hosts::Entry::localHostIPV4(), {"192.168.150.2", {"c1"}, "me"}},
                     "made by the host"},
      rootfsPath("c1"));
  const auto result =
      run("c1", "c1", containerSpec("c1", {"/bin/sh", "-c", "cat /etc/resolv.conf /etc/hosts"}));
  // The text is compared exactly, down to the space that follows an entry's comment.
  EXPECT_EQ(result.standardOutput,
            "nameserver 192.168.150.1\ndomain example.test\nsearch example.test\noptions ndots:2\n"
            "# made by the host\n127.0.0.1 localhost\n192.168.150.2 c1 # me \n");
}

}  // namespace
