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

// An interface whose values are kept as given: the base of the interface
// kinds of this layer.
class StoredInterface : public Interface, public VZInterface {
 public:
  StoredInterface(VantrelExtras::CIDRv4 ipv4Address, std::optional<VantrelExtras::IPv4Address> ipv4Gateway,
                  std::optional<VantrelExtras::CIDRv6> ipv6Address,
                  std::optional<VantrelExtras::IPv6Address> ipv6Gateway,
                  std::optional<VantrelExtras::MACAddress> macAddress, std::uint32_t mtu)
      : ipv4Address_(std::move(ipv4Address)),
        ipv4Gateway_(ipv4Gateway),
        ipv6Address_(std::move(ipv6Address)),
        ipv6Gateway_(std::move(ipv6Gateway)),
        macAddress_(macAddress),
        mtu_(mtu) {}

  VantrelExtras::CIDRv4 ipv4Address() const override { return ipv4Address_; }
  std::optional<VantrelExtras::IPv4Address> ipv4Gateway() const override { return ipv4Gateway_; }
  std::optional<VantrelExtras::CIDRv6> ipv6Address() const override { return ipv6Address_; }
  std::optional<VantrelExtras::IPv6Address> ipv6Gateway() const override { return ipv6Gateway_; }
  std::optional<VantrelExtras::MACAddress> macAddress() const override { return macAddress_; }
  std::uint32_t mtu() const override { return mtu_; }

 protected:
  VantrelExtras::CIDRv4 ipv4Address_;
  std::optional<VantrelExtras::IPv4Address> ipv4Gateway_;
  std::optional<VantrelExtras::CIDRv6> ipv6Address_;
  std::optional<VantrelExtras::IPv6Address> ipv6Gateway_;
  std::optional<VantrelExtras::MACAddress> macAddress_;
  std::uint32_t mtu_;
};

// The part of device() every kind shares: the hardware address when one is
// set (VantrelError invalidArgument "invalid mac address <mac>" when the
// framework refuses it) and, since a sandbox has no DHCP, the interface's
// addresses, gateways and MTU for the guest.
sandbox::VZVirtioNetworkDeviceConfiguration makeNetworkDevice(const Interface& interface);

}  // namespace Vantrel
