/*
 * Turns a network configuration into a Linux bridge with the host's addresses and, in shared mode,
 * forwarding and masquerade rules. The setters check their values before storing them, and
 * vmnet_network_create relies on those checks when it derives the bridge's name, the address
 * blocks and the host's addresses. It fills in the network object first and then changes the
 * system, handing the object out only when all steps succeeded. Addresses are held in network byte
 * order and converted to host order for arithmetic.
 */
#include "vmnet/vmnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "VantrelExtras/CIDR.h"
#include "vmnet/Bridge.h"
#include "vmnet/Nftables.h"

// What the setters collect for vmnet_network_create. The subnet pair is the host's own address and
// the mask, not the network address; an empty pair selects the mode's default. Without a prefix
// the network has no IPv6.
struct vmnet::vmnet_network_configuration {
  operating_modes_t mode = VMNET_SHARED_MODE;
  bool dhcp = true;
  std::optional<std::pair<in_addr, in_addr>> subnet;
  std::optional<std::pair<in6_addr, std::uint8_t>> prefix;
};

namespace vmnet {

namespace {

using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;
using VantrelExtras::Prefix;

// The prefix length of a contiguous mask (host byte order); none otherwise.
std::optional<std::uint8_t> prefixLength(std::uint32_t mask) {
  const std::uint32_t hostBits = ~mask;
  if ((hostBits & (hostBits + 1)) != 0) return std::nullopt;
  return std::uint8_t(__builtin_popcount(mask));
}

in_addr hostOrderAddress(std::uint32_t value) {
  return in_addr{htonl(value)};
}

IPv6Address ipv6(const in6_addr& address) {
  return IPv6Address(std::vector<std::uint8_t>(address.s6_addr, address.s6_addr + 16));
}

// Switches a kernel setting on by writing "1". The setting is host state shared by everything in
// the network namespace, and it is not switched back here.
void writeSetting(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  const bool written = ::write(fd, "1", 1) == 1;
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!written) throw std::system_error(error, std::generic_category(), path);
}

}  // namespace

vmnet_network_configuration_ref vmnet_network_configuration_create(operating_modes_t mode,
                                                                   vmnet_return_t* status) {
  if (mode != VMNET_HOST_MODE && mode != VMNET_SHARED_MODE) {
    if (status) *status = VMNET_INVALID_ARGUMENT;
    return nullptr;
  }
  auto configuration = std::make_shared<vmnet_network_configuration>();
  configuration->mode = mode;
  if (status) *status = VMNET_SUCCESS;
  return configuration;
}

void vmnet_network_configuration_disable_dhcp(const vmnet_network_configuration_ref& configuration) {
  if (configuration) configuration->dhcp = false;
}

vmnet_return_t vmnet_network_configuration_set_ipv4_subnet(
    const vmnet_network_configuration_ref& configuration, const in_addr* subnet, const in_addr* mask) {
  if (!configuration || !subnet || !mask) return VMNET_INVALID_ARGUMENT;
  const std::uint32_t maskValue = ntohl(mask->s_addr);
  const auto length = prefixLength(maskValue);
  // A prefix of 30 leaves two usable addresses, one for the host and one for a guest; 31 and 32
  // leave too few.
  if (!length || *length == 0 || *length > 30) return VMNET_INVALID_ARGUMENT;
  const std::uint32_t address = ntohl(subnet->s_addr);
  const std::uint32_t network = address & maskValue;
  const std::uint32_t broadcast = network | ~maskValue;
  if (address == network || address == broadcast) return VMNET_INVALID_ARGUMENT;
  configuration->subnet = {*subnet, *mask};
  return VMNET_SUCCESS;
}

vmnet_return_t vmnet_network_configuration_set_ipv6_prefix(
    const vmnet_network_configuration_ref& configuration, const in6_addr* prefix, std::uint8_t length) {
  // Length 0 is refused because vmnet_network_get_ipv6_prefix uses it to say "no prefix". At most
  // 126 leaves room for the network address, the host's address after it and a guest.
  if (!configuration || !prefix || length == 0 || length > 126) return VMNET_INVALID_ARGUMENT;
  configuration->prefix = {*prefix, length};
  return VMNET_SUCCESS;
}

std::string bridgeName(in_addr networkAddress, std::uint8_t prefixLength) {
  // Linux interface names hold at most 15 characters and a terminator. "nv", eight digits, "-" and
  // a two-digit length make 13.
  char name[16];
  std::snprintf(name, sizeof name, "nv%08x-%u", unsigned(ntohl(networkAddress.s_addr)),
                unsigned(prefixLength));
  return name;
}

vmnet_network_ref vmnet_network_create(const vmnet_network_configuration_ref& configuration,
                                       vmnet_return_t* status) {
  auto report = [&](vmnet_return_t value) {
    if (status) *status = value;
  };
  if (!configuration) {
    report(VMNET_INVALID_ARGUMENT);
    return nullptr;
  }
  auto network = std::make_shared<vmnet_network>();
  network->mode = configuration->mode;
  if (configuration->subnet) {
    network->gateway = configuration->subnet->first;
    network->mask = configuration->subnet->second;
  } else {
    const std::uint32_t defaultNetwork = configuration->mode == VMNET_SHARED_MODE ? 0xC0A84000u : 0xC0A88000u;
    network->gateway = hostOrderAddress(defaultNetwork + 1);
    network->mask = hostOrderAddress(0xFFFFFF00u);
  }
  const std::uint32_t maskValue = ntohl(network->mask.s_addr);
  // The optional has a value here: the setter stores only contiguous masks, and the default mask
  // is a /24.
  const std::uint8_t length = *prefixLength(maskValue);
  const CIDRv4 hostAddress(IPv4Address(ntohl(network->gateway.s_addr)), Prefix(length));
  // The name comes from the network address, not the host's, so each host address within one
  // subnet leads to the same bridge.
  network->bridgeName = bridgeName(hostOrderAddress(hostAddress.lower().value), length);

  std::optional<CIDRv6> hostAddress6;
  std::optional<CIDRv6> block6;
  if (configuration->prefix) {
    const Prefix prefix(configuration->prefix->second);
    // Clears the bits behind the prefix, so a caller may pass an address from inside the block.
    // For fd00::5 with length 64 the block starts at fd00:: and the host takes fd00::1 below.
    const auto lower = CIDRv6(ipv6(configuration->prefix->first), prefix).lower();
    network->hasIPv6 = true;
    network->ipv6PrefixLength = prefix.length;
    const auto bytes = lower.bytes();
    std::copy(bytes.begin(), bytes.end(), network->ipv6Prefix.s6_addr);
    block6 = CIDRv6(lower, prefix);
    hostAddress6 = CIDRv6(IPv6Address(lower.value + 1), prefix);
  }

  try {
    ensureBridge(network->bridgeName, hostAddress, hostAddress6);
    if (network->mode == VMNET_SHARED_MODE) {
      // The bridge name and the family suffix make the tag unique per subnet and family, so
      // repeated calls find their rule, and the IPv4 and IPv6 rules in the one chain are not
      // mistaken for each other.
      const std::string tag = "vmnet " + network->bridgeName;
      writeSetting("/proc/sys/net/ipv4/ip_forward");
      ensureMasquerade("ip", CIDRv4(hostAddress.lower(), hostAddress.prefix).description(), tag + " ipv4");
      if (block6) {
        writeSetting("/proc/sys/net/ipv6/conf/all/forwarding");
        ensureMasquerade("ip6", block6->description(), tag + " ipv6");
      }
    }
  } catch (const std::system_error& error) {
    // Must come before the general handler, as system_error is a std::exception too. Bridge and
    // settings failures arrive here with an error number; nftables failures carry none and end as
    // VMNET_FAILURE. A bridge made before the failure stays and is adopted by a later call.
    report(error.code().value() == EACCES || error.code().value() == EPERM ? VMNET_INVALID_ACCESS
                                                                           : VMNET_FAILURE);
    return nullptr;
  } catch (const std::exception&) {
    report(VMNET_FAILURE);
    return nullptr;
  }
  report(VMNET_SUCCESS);
  return network;
}

void vmnet_network_get_ipv4_subnet(const vmnet_network_ref& network, in_addr* subnet, in_addr* mask) {
  if (!network) return;
  // This is the host's address on the network, in the form the setter takes it, not the network
  // address.
  if (subnet) *subnet = network->gateway;
  if (mask) *mask = network->mask;
}

void vmnet_network_get_ipv6_prefix(const vmnet_network_ref& network, in6_addr* prefix, std::uint8_t* length) {
  if (!network) return;
  if (prefix) *prefix = network->hasIPv6 ? network->ipv6Prefix : in6_addr{};
  if (length) *length = network->hasIPv6 ? network->ipv6PrefixLength : 0;
}

}  // namespace vmnet
