// An interface on the framework's built-in NAT. Every value can be changed.
#pragma once

#include "Vantrel/Interface.h"

namespace Vantrel {

class NATInterface : public Interface, public VZInterface {
 public:
  explicit NATInterface(VantrelExtras::CIDRv4 ipv4Address,
                        std::optional<VantrelExtras::IPv4Address> ipv4Gateway = std::nullopt,
                        std::optional<VantrelExtras::CIDRv6> ipv6Address = std::nullopt,
                        std::optional<VantrelExtras::IPv6Address> ipv6Gateway = std::nullopt,
                        std::optional<VantrelExtras::MACAddress> macAddress = std::nullopt,
                        std::uint32_t mtu = 1500)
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

  void setIpv4Address(VantrelExtras::CIDRv4 value) { ipv4Address_ = std::move(value); }
  void setIpv4Gateway(std::optional<VantrelExtras::IPv4Address> value) { ipv4Gateway_ = value; }
  void setIpv6Address(std::optional<VantrelExtras::CIDRv6> value) { ipv6Address_ = std::move(value); }
  void setIpv6Gateway(std::optional<VantrelExtras::IPv6Address> value) { ipv6Gateway_ = std::move(value); }
  void setMacAddress(std::optional<VantrelExtras::MACAddress> value) { macAddress_ = value; }
  void setMtu(std::uint32_t value) { mtu_ = value; }

  sandbox::VZVirtioNetworkDeviceConfiguration device() const override;

 private:
  VantrelExtras::CIDRv4 ipv4Address_;
  std::optional<VantrelExtras::IPv4Address> ipv4Gateway_;
  std::optional<VantrelExtras::CIDRv6> ipv6Address_;
  std::optional<VantrelExtras::IPv6Address> ipv6Gateway_;
  std::optional<VantrelExtras::MACAddress> macAddress_;
  std::uint32_t mtu_;
};

}  // namespace Vantrel
