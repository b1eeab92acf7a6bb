/*
 * Drives an agent's default network setup against a fake that turns the overridden network calls
 * into lines of text. The tests compare those lines with an expected list, which pins the
 * arguments as well as the order of the calls. A second fake supplies the addresses and gateways
 * that setupInterface reads. Calls that the recording agent leaves alone end in default bodies,
 * and the first test checks the error these throw.
 */
#include <gtest/gtest.h>

#include <functional>

#include "InertAgent.h"
#include "VantrelError/VantrelError.h"

namespace {

using Vantrel::VirtualMachineAgent;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;

// An agent that writes down the network calls it gets.
class RecordingAgent final : public vantreltests::InertAgent {
 public:
  std::vector<std::string> calls;
  // Prefix of the call that is to fail. While it is empty, no call fails.
  std::string failOn;

  void up(const std::string& name, std::optional<std::uint32_t> mtu) override {
    // An absent MTU is written as "none", so an expected line can tell it from a number.
    record("up " + name + " mtu " + (mtu ? std::to_string(*mtu) : "none"));
  }
  void down(const std::string& name) override { record("down " + name); }
  void addressAdd(const std::string& name, const VantrelExtras::InterfaceAddress& address) override {
    record("address " + name + " " + address.ipv4Address.description() + " " +
           (address.ipv6Address ? address.ipv6Address->description() : "none"));
  }
  void routeAddLink(const std::string& name, const VantrelExtras::LinkRoute& route) override {
    record("link route " + name + " " + text(route.ipv4Destination) + " " + text(route.ipv4Source) + " " +
           text(route.ipv6Destination) + " " + text(route.ipv6Source));
  }
  void routeAddDefault(const std::string& name, const VantrelExtras::DefaultRoute& route) override {
    record("default route " + name + " " + text(route.ipv4Gateway) + " " + text(route.ipv6Gateway));
  }

 private:
  // Prints an absent address as "none" in its own position, so that a missing source can't be
  // mistaken for a missing destination in a route line.
  template <class Address>
  static std::string text(const std::optional<Address>& address) {
    return address ? address->description() : "none";
  }
  // Stores the call before it may throw, so a refused call is still the last entry in the list.
  void record(std::string call) {
    calls.push_back(call);
    // Searching from position 0 matches at the start of the text only: "up" matches "up eth0 mtu
    // 1500" but not "link route eth0". An empty prefix would match every call, hence the second
    // condition.
    if (call.rfind(failOn, 0) == 0 && !failOn.empty())
      throw VantrelError(VantrelError::Code::internalError, "refused " + call);
  }
};

// An interface whose answers are plain fields. The constructor fills the IPv4 pair; a case that
// needs IPv6 sets those fields afterwards.
struct TestInterface final : Vantrel::Interface {
  CIDRv4 v4;
  std::optional<IPv4Address> v4Gateway;
  std::optional<CIDRv6> v6;
  std::optional<IPv6Address> v6Gateway;

  TestInterface(const char* address, std::optional<const char*> gateway = std::nullopt) : v4(address) {
    if (gateway) v4Gateway = IPv4Address(*gateway);
  }
  CIDRv4 ipv4Address() const override { return v4; }
  std::optional<IPv4Address> ipv4Gateway() const override { return v4Gateway; }
  std::optional<CIDRv6> ipv6Address() const override { return v6; }
  std::optional<IPv6Address> ipv6Gateway() const override { return v6Gateway; }
  std::optional<VantrelExtras::MACAddress> macAddress() const override { return std::nullopt; }
};

TEST(VirtualMachineAgent, RequirementsWithoutABodyAreUnsupported) {
  RecordingAgent agent;
  // The text in each pair is also the expected error message, since a default body reports the
  // name of the method that was called.
  const std::pair<const char*, std::function<void()>> defaults[] = {
      {"closeProcessStdin", [&] { agent.closeProcessStdin("p", std::nullopt); }},
      {"configureHosts", [&] { agent.configureHosts(Vantrel::Hosts(), "/"); }},
      {"writeFile", [&] { agent.writeFile("/f", {}, {}, 0644); }},
      {"containerStatistics", [&] { agent.containerStatistics({"c"}, Vantrel::StatCategory::all); }},
      {"sync", [&] { agent.sync(); }},
  };
  for (const auto& [message, call] : defaults) {
    SCOPED_TRACE(message);
    try {
      call();
      // FAIL returns from the test without throwing, so the handler below can't swallow it.
      FAIL() << "the default body succeeded";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::unsupported);
      EXPECT_EQ(error.message, message);
      EXPECT_FALSE(error.cause);
    }
  }
}

TEST(VirtualMachineAgent, FlagsAndOperationsAsValues) {
  const Vantrel::WriteFileFlags flags;
  EXPECT_FALSE(flags.createParentDirectories || flags.append || flags.create);
  EXPECT_EQ(Vantrel::FilesystemOperation::freeze, Vantrel::FilesystemOperation::freeze);
  EXPECT_NE(Vantrel::FilesystemOperation::freeze, Vantrel::FilesystemOperation::thaw);
}

TEST(VirtualMachineAgent, SetupInterfaceCallSequences) {
  struct Case {
    const char* name;
    // A function rather than a value, which lets a case adjust the IPv6 fields before it hands the
    // interface over.
    std::function<TestInterface()> interface;
    bool setDefaultRoute;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"without the default route",
       [] { return TestInterface("192.168.64.3/24", "192.168.64.1"); },
       false,
       {"address eth0 192.168.64.3/24 none", "up eth0 mtu 1500"}},
      {"gateway inside the subnet",
       [] { return TestInterface("192.168.64.3/24", "192.168.64.1"); },
       true,
       {"address eth0 192.168.64.3/24 none", "up eth0 mtu 1500", "default route eth0 192.168.64.1 none"}},
      {"gateway outside the subnet",
       [] { return TestInterface("192.168.64.3/24", "10.0.0.1"); },
       true,
       {"address eth0 192.168.64.3/24 none", "up eth0 mtu 1500",
        "link route eth0 10.0.0.1 192.168.64.3 none none", "default route eth0 10.0.0.1 none"}},
      {"no gateway at all",
       [] { return TestInterface("192.168.64.3/24"); },
       true,
       {"address eth0 192.168.64.3/24 none", "up eth0 mtu 1500", "default route eth0 none none"}},
      {"v6 gateway with a zone the address lacks",
       [] {
         TestInterface i("192.168.64.3/24", "192.168.64.1");
         i.v6 = CIDRv6("fd00::3/64");
         i.v6Gateway = IPv6Address("fd00::1%eth0");
         return i;
       },
       true,
       {"address eth0 192.168.64.3/24 fd00::3/64", "up eth0 mtu 1500",
        "link route eth0 none none fd00::1%eth0 fd00::3", "default route eth0 192.168.64.1 fd00::1%eth0"}},
      {"v6 gateway without a v6 address",
       [] {
         TestInterface i("192.168.64.3/24", "192.168.64.1");
         // With no IPv6 address there is neither a subnet to compare with nor a source for a link
         // route. The gateway still reaches the default route.
         i.v6Gateway = IPv6Address("fd00::1");
         return i;
       },
       true,
       {"address eth0 192.168.64.3/24 none", "up eth0 mtu 1500", "default route eth0 192.168.64.1 fd00::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case starts with an empty list.
    RecordingAgent agent;
    agent.setupInterface(c.interface(), "eth0", c.setDefaultRoute);
    EXPECT_EQ(agent.calls, c.calls);
  }
}

TEST(VirtualMachineAgent, SetupInterfaceStopsAtTheFirstFailure) {
  RecordingAgent agent;
  agent.failOn = "up";
  EXPECT_THROW(agent.setupInterface(TestInterface("192.168.64.3/24", "10.0.0.1"), "eth0", true),
               VantrelError);
  EXPECT_EQ(agent.calls, (std::vector<std::string>{"address eth0 192.168.64.3/24 none", "up eth0 mtu 1500"}));
}

}  // namespace
