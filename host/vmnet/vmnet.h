// The vmnet stand-in: host networks for sandboxes. A network is a Linux bridge
// in the caller's network namespace that carries the subnet's first address
// (the gateway the guests use); a shared-mode network also masquerades the
// subnet's outbound traffic with an nftables rule in the platform's own
// table. A bridge already carrying the network's name is adopted, so every
// process of the platform that asks for one subnet gets the same bridge.
// Networks are not torn down here: bridges outlive the objects that name them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vmnet {

using operating_modes_t = std::uint32_t;
inline constexpr operating_modes_t VMNET_HOST_MODE = 1000;
inline constexpr operating_modes_t VMNET_SHARED_MODE = 1001;
inline constexpr operating_modes_t VMNET_BRIDGED_MODE = 1002;

using vmnet_return_t = std::uint32_t;
inline constexpr vmnet_return_t VMNET_SUCCESS = 1000;
inline constexpr vmnet_return_t VMNET_FAILURE = 1001;
inline constexpr vmnet_return_t VMNET_MEM_FAILURE = 1002;
inline constexpr vmnet_return_t VMNET_INVALID_ARGUMENT = 1003;
inline constexpr vmnet_return_t VMNET_SETUP_INCOMPLETE = 1004;
inline constexpr vmnet_return_t VMNET_INVALID_ACCESS = 1005;

struct vmnet_network_configuration;
using vmnet_network_configuration_ref = std::shared_ptr<vmnet_network_configuration>;

// A created network: read-only once made.
struct vmnet_network {
  operating_modes_t mode = VMNET_SHARED_MODE;
  std::string bridgeName;
  in_addr gateway{};  // the bridge's own address, the subnet's first one
  in_addr mask{};
  bool hasIPv6 = false;
  in6_addr ipv6Prefix{};  // the prefix's network address
  std::uint8_t ipv6PrefixLength = 0;
};
using vmnet_network_ref = std::shared_ptr<const vmnet_network>;

// Host or shared mode; none (status VMNET_INVALID_ARGUMENT) for another mode.
vmnet_network_configuration_ref vmnet_network_configuration_create(operating_modes_t mode,
                                                                   vmnet_return_t* status);
// Guests are configured with fixed addresses; there is never a DHCP server.
void vmnet_network_configuration_disable_dhcp(const vmnet_network_configuration_ref& configuration);
// `subnet` is the address the host takes on the network; `mask` must be
// contiguous and leave room for the host and at least one guest (a prefix of
// at most 30).
vmnet_return_t vmnet_network_configuration_set_ipv4_subnet(
    const vmnet_network_configuration_ref& configuration, const in_addr* subnet, const in_addr* mask);
vmnet_return_t vmnet_network_configuration_set_ipv6_prefix(
    const vmnet_network_configuration_ref& configuration, const in6_addr* prefix, std::uint8_t length);

// Makes or adopts the bridge; without a subnet, shared mode takes
// 192.168.64.0/24 and host mode 192.168.128.0/24. Status VMNET_INVALID_ACCESS
// when the caller may not change the network configuration (not root),
// VMNET_FAILURE for any other refusal.
vmnet_network_ref vmnet_network_create(const vmnet_network_configuration_ref& configuration,
                                       vmnet_return_t* status);
void vmnet_network_get_ipv4_subnet(const vmnet_network_ref& network, in_addr* subnet, in_addr* mask);
// A length of 0 when the network has no IPv6 prefix.
void vmnet_network_get_ipv6_prefix(const vmnet_network_ref& network, in6_addr* prefix, std::uint8_t* length);

// The bridge of a subnet: "nv", the network address in hexadecimal, "-" and
// the prefix length, e.g. "nvc0a84000-24".
std::string bridgeName(in_addr networkAddress, std::uint8_t prefixLength);

// The nftables table that holds the platform's rules, in family inet.
inline constexpr const char* natTable = "narvo";

}  // namespace vmnet
