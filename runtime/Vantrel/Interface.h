// A VM network interface: the addresses, gateways, hardware address and MTU
// the guest's interface carries. On the framework backend an interface must
// also be a VZInterface, which gives the network device to attach.
#pragma once

#include <cstdint>
#include <optional>

#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"
#include "VantrelExtras/MACAddress.h"
#include "sandbox/NetworkDevice.h"

namespace Vantrel {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual VantrelExtras::CIDRv4 ipv4Address() const = 0;
  virtual std::optional<VantrelExtras::IPv4Address> ipv4Gateway() const = 0;
  virtual std::optional<VantrelExtras::CIDRv6> ipv6Address() const { return std::nullopt; }
  virtual std::optional<VantrelExtras::IPv6Address> ipv6Gateway() const { return std::nullopt; }
  virtual std::optional<VantrelExtras::MACAddress> macAddress() const = 0;
  virtual std::uint32_t mtu() const { return 1500; }
};

class VZInterface {
 public:
  virtual ~VZInterface() = default;
  // A new device on every call; the caller owns it.
  virtual sandbox::VZVirtioNetworkDeviceConfiguration device() const = 0;
};

// The part of device() every kind shares: the hardware address when one is
// set (VantrelError invalidArgument "invalid mac address <mac>" when the
// framework refuses it) and, since a sandbox has no DHCP, the interface's
// addresses, gateways and MTU for the guest.
sandbox::VZVirtioNetworkDeviceConfiguration makeNetworkDevice(const Interface& interface);

}  // namespace Vantrel
