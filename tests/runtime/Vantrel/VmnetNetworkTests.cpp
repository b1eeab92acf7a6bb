/*
 * Tests the address allocator alone, and then whole networks on the host. The allocator tests need
 * no privileges: they trace which address each id gets and when the pool runs out. The network
 * tests need root and nft, because they create bridges and then read the result back through the
 * JSON output of ip and nft. They share the host's state, so each of them uses subnets of its own
 * and tolerates rules that others left in the table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SandboxFixture.h"
#include "VMTestSupport.h"
#include "Vantrel/VmnetNetwork.h"

using Vantrel::VmnetNetwork;
using VantrelExtras::AllocatorError;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;

namespace {

// Allocates and prints the result. It changes the allocator: a call uses up one address and claims
// the id.
std::string addresses(VmnetNetwork::Allocator& allocator, const std::string& id) {
  auto [v4, v6] = allocator.allocate(id);
  return v4.description() + (v6 ? " " + v6->description() : "");
}

TEST(VmnetAllocatorTest, HandsOutTheSubnetWithoutItsReservedAddresses) {
  VmnetNetwork::Allocator allocator(CIDRv4("192.168.64.0/24"), std::nullopt);
  EXPECT_EQ(addresses(allocator, "a"), "192.168.64.2/24");
  EXPECT_EQ(addresses(allocator, "b"), "192.168.64.3/24");
  EXPECT_EQ(addresses(allocator, "c"), "192.168.64.4/24");
  // The loop runs from 3 to 251, which is 249 allocations, and with the three above that makes
  // 252. Four of the 256 addresses in a /24 are thus held back.
  for (int i = 3; i < 252; ++i) allocator.allocate("id" + std::to_string(i));
  try {
    allocator.allocate("one too many");
    FAIL() << "the 253rd allocation succeeded";
  } catch (const AllocatorError& error) {
    EXPECT_EQ(error.kind(), AllocatorError::Case::allocatorFull);
  }
}

TEST(VmnetAllocatorTest, ReleasedAddressesGoToTheBackAndIdsAreUnique) {
  VmnetNetwork::Allocator allocator(CIDRv4("192.168.64.0/24"), std::nullopt);
  allocator.allocate("a");
  allocator.allocate("b");
  // "a" had .2 and "b" has .3. The freed .2 joins the end of the queue, so "c" gets the untouched
  // .4.
  allocator.release("a");
  // Releasing an unknown id does nothing, so a caller may release without checking first.
  allocator.release("never allocated");
  EXPECT_EQ(addresses(allocator, "c"), "192.168.64.4/24");
  // The refused duplicate must not use up an address: after its release "b" gets .5, the one right
  // after .4.
  EXPECT_VANTREL_ERROR(allocator.allocate("b"), exists, "allocation with id b already exists");
  allocator.release("b");
  EXPECT_EQ(addresses(allocator, "b"), "192.168.64.5/24");
}

TEST(VmnetAllocatorTest, IPv6IndicesFollowThePrefix) {
  // Both families share one index, so the guest at .2 also gets ::2 within the IPv6 prefix.
  VmnetNetwork::Allocator allocator(CIDRv4("192.168.64.0/24"), CIDRv6("fd00:1::/64"));
  EXPECT_EQ(addresses(allocator, "a"), "192.168.64.2/24 fd00:1::2/64");
  EXPECT_EQ(addresses(allocator, "b"), "192.168.64.3/24 fd00:1::3/64");
}

TEST(VmnetAllocatorTest, SmallSubnets) {
  // With four addresses held back, a /30 has a pool of 4 - 4 = 0. Constructing it succeeds, and
  // the first allocation fails as full.
  VmnetNetwork::Allocator slash30(CIDRv4("10.0.0.0/30"), std::nullopt);
  EXPECT_THROW(slash30.allocate("a"), AllocatorError);
  // A /31 or /32 would make the pool's size negative: refused outright.
  for (const char* subnet : {"10.0.0.0/31", "10.0.0.0/32"})
    EXPECT_VANTREL_ERROR(
        VmnetNetwork::Allocator(CIDRv4(subnet), std::nullopt), invalidArgument,
        std::string("subnet ") + subnet + " has no room for guests: the prefix length must be at most 30");
}

// Parses without exceptions: output that isn't JSON gives a discarded value, which the caller sees
// as a document without the "nftables" key. A failed command is reported, but the test goes on.
nlohmann::json ruleset() {
  auto listed = testsupport::runCommand({"nft", "-j", "list", "ruleset"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
  return nlohmann::json::parse(listed.standardOutput, nullptr, false);
}

// The masquerade rules of the platform's table, as "<family> <saddr>".
std::vector<std::string> masqueradeRules() {
  std::vector<std::string> rules;
  auto document = ruleset();
  if (!document.contains("nftables")) return rules;
  for (const auto& entry : document["nftables"]) {
    // The list mixes tables, chains and rules, so an entry has to be a rule before its table name
    // is worth comparing.
    if (!entry.contains("rule") || entry["rule"]["table"] != "narvo") continue;
    std::string family, source;
    bool masquerades = false;
    // The source match and the masquerade statement are separate expressions of one rule. Both are
    // gathered over the whole list, and the decision falls after the loop, so their order doesn't
    // matter.
    for (const auto& expression : entry["rule"]["expr"]) {
      if (expression.contains("masquerade")) masquerades = true;
      if (expression.contains("match") && expression["match"]["op"] == "==") {
        const auto& left = expression["match"]["left"];
        const auto& right = expression["match"]["right"];
        if (left.contains("payload") && left["payload"]["field"] == "saddr" && right.contains("prefix")) {
          family = left["payload"]["protocol"];
          source = right["prefix"]["addr"].get<std::string>() + "/" +
                   std::to_string(right["prefix"]["len"].get<int>());
        }
      }
    }
    if (masquerades) rules.push_back(family + " " + source);
  }
  return rules;
}

// Gives an empty array when ip fails, as it does for a device that doesn't exist. A size of 0
// therefore stands for "no such link".
nlohmann::json linkAddresses(const std::string& name) {
  auto shown = testsupport::runCommand({"ip", "-j", "addr", "show", "dev", name});
  if (shown.exitStatus != 0) return nlohmann::json::array();
  return nlohmann::json::parse(shown.standardOutput);
}

TEST(VmnetNetworkTest, SharedNetworksAreBridgesWithTheGatewayAndAMasqueradeRule) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("nft");
  VmnetNetwork network(vmnet::VMNET_SHARED_MODE, CIDRv4("192.168.120.0/24"), CIDRv6("fd00:120::/64"));
  EXPECT_EQ(network.subnet(), CIDRv4("192.168.120.0/24"));
  EXPECT_EQ(network.prefixV6(), CIDRv6("fd00:120::/64"));
  EXPECT_EQ(network.ipv4Gateway().description(), "192.168.120.1");
  EXPECT_EQ(network.ipv6Gateway()->description(), "fd00:120::1");
  const auto bridge = network.reference()->bridgeName;
  EXPECT_EQ(bridge, "nvc0a87800-24");
  auto shown = linkAddresses(bridge);
  // Must stop the test on failure, because the next loop indexes the first element.
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  std::set<std::string> onBridge;
  for (const auto& info : shown[0]["addr_info"])
    onBridge.insert(info["local"].get<std::string>() + "/" + std::to_string(info["prefixlen"].get<int>()));
  // Looks for the two expected addresses instead of comparing the whole set, since the kernel may
  // add a link-local IPv6 address by itself.
  EXPECT_TRUE(onBridge.contains("192.168.120.1/24")) << shown.dump();
  EXPECT_TRUE(onBridge.contains("fd00:120::1/64")) << shown.dump();
  // A superset is enough because the table may hold rules of other networks.
  EXPECT_THAT(masqueradeRules(), testing::IsSupersetOf({"ip 192.168.120.0/24", "ip6 fd00:120::/64"}));

  auto interface = network.createInterface("c1");
  EXPECT_EQ(interface->ipv4Address(), CIDRv4("192.168.120.2/24"));
  EXPECT_EQ(interface->ipv4Gateway()->description(), "192.168.120.1");
  EXPECT_EQ(interface->ipv6Address(), CIDRv6("fd00:120::2/64"));
  EXPECT_FALSE(interface->macAddress());
  // Without gateways a guest gets no next hop from this interface in either family.
  auto quiet = network.createInterfaceWithoutGateway("c2");
  EXPECT_FALSE(quiet->ipv4Gateway());
  EXPECT_FALSE(quiet->ipv6Gateway());
  EXPECT_EQ(network.createInterface("c3", 9000)->mtu(), 9000u);

  // A second network on the subnet adopts the bridge, and the rule is not doubled.
  VmnetNetwork again(vmnet::VMNET_SHARED_MODE, CIDRv4("192.168.120.0/24"), std::nullopt);
  EXPECT_EQ(again.reference()->bridgeName, bridge);
  auto rules = masqueradeRules();
  // Counts exact matches, since the superset check above would also pass with a doubled rule.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "ip 192.168.120.0/24"), 1);
}

TEST(VmnetNetworkTest, HostModeHasNoNATAndTinySubnetsAreRefusedBeforeAnyBridge) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("nft");
  VmnetNetwork host(vmnet::VMNET_HOST_MODE, CIDRv4("192.168.121.0/24"), std::nullopt);
  EXPECT_FALSE(host.prefixV6());
  EXPECT_FALSE(host.ipv6Gateway());
  auto rules = masqueradeRules();
  // Host mode must leave its subnet without a masquerade rule, otherwise guests could reach
  // outside networks through the host.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "ip 192.168.121.0/24"), 0);

  EXPECT_VANTREL_ERROR(
      VmnetNetwork(vmnet::VMNET_SHARED_MODE, CIDRv4("192.168.122.0/31"), std::nullopt), invalidArgument,
      "subnet 192.168.122.0/31 has no room for guests: the prefix length must be at most 30");
  EXPECT_EQ(linkAddresses("nvc0a87a00-31").size(), 0u);
  EXPECT_VANTREL_ERROR(VmnetNetwork(vmnet::VMNET_BRIDGED_MODE, std::nullopt, std::nullopt), unsupported,
                       "failed to create vmnet config with status 1003");
}

}  // namespace
