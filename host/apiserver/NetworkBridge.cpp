// The netlink records name their constants like the socket headers' macros,
// so the session comes before any system header.
#include "VantrelNetlink/NetlinkSession.h"
// clang-format off
#include "apiserver/NetworkBridge.h"
// clang-format on

#include <arpa/inet.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "vmnet/Bridge.h"
#include "vmnet/vmnet.h"

namespace apiserver {

using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv6Address;

// The name follows from the subnet's first address and prefix length alone, so it can be worked
// out again from a stored status. The address is held in host order, and in_addr wants network
// order.
std::string bridgeName(const ContainerResource::NetworkStatus& status) {
  const auto& subnet = status.ipv4Subnet();
  return vmnet::bridgeName(in_addr{htonl(subnet.lower().value)}, subnet.prefix.length);
}

// The addresses carry the subnet's prefix length, not that of a single host. The IPv6 gateway is
// the block's first address plus one: fd00::/64 gives fd00::1.
void ensureBridge(const std::string& name, const ContainerResource::NetworkStatus& status) {
  const CIDRv4 gateway(status.ipv4Gateway(), status.ipv4Subnet().prefix);
  std::optional<CIDRv6> gateway6;
  if (const auto& subnet6 = status.ipv6Subnet())
    gateway6 = CIDRv6(IPv6Address(subnet6->lower().value + 1), subnet6->prefix);
  vmnet::ensureBridge(name, gateway, gateway6);
}

void removeBridge(const std::string& name) {
  try {
    VantrelNetlink::NetlinkSession session(std::make_shared<VantrelNetlink::DefaultNetlinkSocket>());
    session.linkDel(name);
  } catch (const VantrelNetlink::NetlinkDataError& error) {
    if (error.rc() == -ENODEV) return;
    // Netlink reports a negative errno: -16 becomes 16 (EBUSY). An error without a code becomes
    // EIO.
    throw std::system_error(error.rc() ? -*error.rc() : EIO, std::generic_category(), error.description());
  } catch (const VantrelNetlink::NetlinkSocketError& error) {
    throw std::system_error(error.rc() ? -*error.rc() : EIO, std::generic_category(), error.description());
  }
}

}  // namespace apiserver
