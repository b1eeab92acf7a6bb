// The vmnet stand-in's configuration checks; making networks is tested with
// the VM layer's networks, in a network namespace of that test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "vmnet/vmnet.h"

using namespace vmnet;

namespace {

// Checks which modes, subnets and prefixes a network configuration accepts, and how a subnet
// becomes a bridge name. No network is made; the addresses are parsed from text into network byte
// order and handed straight to the calls.
in_addr address(const char* text) {
  in_addr value{};
  ::inet_pton(AF_INET, text, &value);
  return value;
}

TEST(VmnetConfigurationTest, ModesAndSubnets) {
  // Starts as a failure, so the success expected further down must have been written by the call.
  vmnet_return_t status = VMNET_FAILURE;
  EXPECT_FALSE(vmnet_network_configuration_create(VMNET_BRIDGED_MODE, &status));
  EXPECT_EQ(status, VMNET_INVALID_ARGUMENT);
  auto configuration = vmnet_network_configuration_create(VMNET_SHARED_MODE, &status);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(status, VMNET_SUCCESS);

  struct Case {
    const char* host;
    const char* mask;
    vmnet_return_t expected;
  };
  const Case cases[] = {
      {"192.168.64.1", "255.255.255.0", VMNET_SUCCESS},
      {"10.0.0.1", "255.255.255.252", VMNET_SUCCESS},
      {"10.0.0.1", "255.255.255.254", VMNET_INVALID_ARGUMENT},      // no room for a guest
      {"10.0.0.1", "255.0.255.0", VMNET_INVALID_ARGUMENT},          // not contiguous
      {"192.168.64.0", "255.255.255.0", VMNET_INVALID_ARGUMENT},    // the network address
      {"192.168.64.255", "255.255.255.0", VMNET_INVALID_ARGUMENT},  // the broadcast address
  };
  for (const auto& c : cases) {
    const auto host = address(c.host);
    const auto mask = address(c.mask);
    EXPECT_EQ(vmnet_network_configuration_set_ipv4_subnet(configuration, &host, &mask), c.expected)
        << c.host << " " << c.mask;
  }
  in6_addr prefix{};
  EXPECT_EQ(vmnet_network_configuration_set_ipv6_prefix(configuration, &prefix, 0), VMNET_INVALID_ARGUMENT);
  EXPECT_EQ(vmnet_network_configuration_set_ipv6_prefix(configuration, &prefix, 64), VMNET_SUCCESS);
}

TEST(VmnetConfigurationTest, BridgeNamesFollowTheSubnet) {
  EXPECT_EQ(bridgeName(address("192.168.64.0"), 24), "nvc0a84000-24");
  EXPECT_EQ(bridgeName(address("10.0.0.0"), 8), "nv0a000000-8");
  EXPECT_LE(bridgeName(address("255.255.255.252"), 30).size(), 15u);
}

}  // namespace
