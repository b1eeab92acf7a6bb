// Network devices of a sandbox: each is a veth pair whose host end joins the
// attachment's bridge and whose guest end, "eth<n>" in configuration order,
// carries the device's hardware address. A virtual machine's guest would ask
// DHCP for its addresses; a sandbox has no DHCP, so the device also carries
// the guest's addresses, gateways and MTU, which the backend applies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"
#include "vmnet/vmnet.h"

namespace sandbox {

class VZMACAddress {
 public:
  // Six hexadecimal pairs joined by ":"; none for other text and for
  // multicast addresses, which no interface may carry.
  static std::optional<VZMACAddress> fromString(std::string_view text);
  static VZMACAddress randomLocallyAdministeredAddress();

  // Lower-case pairs joined by ":".
  std::string string() const;
  const std::array<std::uint8_t, 6>& bytes() const { return bytes_; }

  friend bool operator==(const VZMACAddress&, const VZMACAddress&) = default;

 private:
  explicit VZMACAddress(std::array<std::uint8_t, 6> bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 6> bytes_;
};

class VZNetworkDeviceAttachment {
 public:
  virtual ~VZNetworkDeviceAttachment() = default;
};

// The built-in NAT: a shared network on the guest's own subnet, made when the
// sandbox boots.
class VZNATNetworkDeviceAttachment : public VZNetworkDeviceAttachment {};

class VZVmnetNetworkDeviceAttachment : public VZNetworkDeviceAttachment {
 public:
  explicit VZVmnetNetworkDeviceAttachment(vmnet::vmnet_network_ref network) : network_(std::move(network)) {}
  const vmnet::vmnet_network_ref& network() const { return network_; }

 private:
  vmnet::vmnet_network_ref network_;
};

struct GuestInterfaceSettings {
  std::optional<VantrelExtras::CIDRv4> ipv4Address;
  std::optional<VantrelExtras::IPv4Address> ipv4Gateway;
  std::optional<VantrelExtras::CIDRv6> ipv6Address;
  std::optional<VantrelExtras::IPv6Address> ipv6Gateway;
  std::uint32_t mtu = 1500;
};

struct VZVirtioNetworkDeviceConfiguration {
  VZMACAddress macAddress = VZMACAddress::randomLocallyAdministeredAddress();
  std::shared_ptr<VZNetworkDeviceAttachment> attachment;
  GuestInterfaceSettings guest;
};

}  // namespace sandbox
