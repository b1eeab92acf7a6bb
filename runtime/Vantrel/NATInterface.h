// An interface on the framework's built-in NAT. Every value can be changed.
#pragma once

#include "Vantrel/Interface.h"

namespace Vantrel {

// The setters write straight to the fields kept by the base class, and device() works from the
// interface as it stands at the call, so values have to be set before it.
class NATInterface : public StoredInterface {
 public:
  // Only the IPv4 address is required. Being explicit keeps a bare address from turning into an
  // interface unasked.
  explicit NATInterface(VantrelExtras::CIDRv4 ipv4Address,
                        std::optional<VantrelExtras::IPv4Address> ipv4Gateway = std::nullopt,
                        std::optional<VantrelExtras::CIDRv6> ipv6Address = std::nullopt,
                        std::optional<VantrelExtras::IPv6Address> ipv6Gateway = std::nullopt,
                        std::optional<VantrelExtras::MACAddress> macAddress = std::nullopt,
                        std::uint32_t mtu = 1500)
      : StoredInterface(std::move(ipv4Address), ipv4Gateway, std::move(ipv6Address), std::move(ipv6Gateway),
                        macAddress, mtu) {}

  void setIpv4Address(VantrelExtras::CIDRv4 value) { ipv4Address_ = std::move(value); }
  // Nothing compares the gateway with the address, so the caller keeps the two consistent; nullopt
  // clears it.
  void setIpv4Gateway(std::optional<VantrelExtras::IPv4Address> value) { ipv4Gateway_ = value; }
  void setIpv6Address(std::optional<VantrelExtras::CIDRv6> value) { ipv6Address_ = std::move(value); }
  void setIpv6Gateway(std::optional<VantrelExtras::IPv6Address> value) { ipv6Gateway_ = std::move(value); }
  void setMacAddress(std::optional<VantrelExtras::MACAddress> value) { macAddress_ = value; }
  void setMtu(std::uint32_t value) { mtu_ = value; }

  sandbox::VZVirtioNetworkDeviceConfiguration device() const override;
};

}  // namespace Vantrel
