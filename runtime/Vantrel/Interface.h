// One network interface of a VM as the guest is to carry it: addresses,
// gateways, hardware address and MTU.
#pragma once

#include <cstdint>
#include <optional>

#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"
#include "VantrelExtras/MACAddress.h"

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

}  // namespace Vantrel
