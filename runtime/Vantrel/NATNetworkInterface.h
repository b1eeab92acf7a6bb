// An interface on a vmnet network given by reference. Made without a
// reference it cannot give a device: device() then fails.
#pragma once

#include "Vantrel/Interface.h"
#include "vmnet/vmnet.h"

namespace Vantrel {

class NATNetworkInterface : public Interface, public VZInterface {
 public:
  NATNetworkInterface(VantrelExtras::CIDRv4 ipv4Address,
                      std::optional<VantrelExtras::IPv4Address> ipv4Gateway,
                      vmnet::vmnet_network_ref reference, std::optional<VantrelExtras::MACAddress> macAddress,
                      std::uint32_t mtu)
      : ipv4Address_(std::move(ipv4Address)),
        ipv4Gateway_(ipv4Gateway),
        macAddress_(macAddress),
        mtu_(mtu),
        reference_(std::move(reference)) {}
  NATNetworkInterface(VantrelExtras::CIDRv4 ipv4Address,
                      std::optional<VantrelExtras::IPv4Address> ipv4Gateway,
                      std::optional<VantrelExtras::MACAddress> macAddress, std::uint32_t mtu)
      : NATNetworkInterface(std::move(ipv4Address), ipv4Gateway, nullptr, macAddress, mtu) {}

  VantrelExtras::CIDRv4 ipv4Address() const override { return ipv4Address_; }
  std::optional<VantrelExtras::IPv4Address> ipv4Gateway() const override { return ipv4Gateway_; }
  std::optional<VantrelExtras::MACAddress> macAddress() const override { return macAddress_; }
  std::uint32_t mtu() const override { return mtu_; }
  const vmnet::vmnet_network_ref& reference() const { return reference_; }

  // VantrelError invalidArgument "interface has no vmnet network reference"
  // when made without one.
  sandbox::VZVirtioNetworkDeviceConfiguration device() const override;

 private:
  VantrelExtras::CIDRv4 ipv4Address_;
  std::optional<VantrelExtras::IPv4Address> ipv4Gateway_;
  std::optional<VantrelExtras::MACAddress> macAddress_;
  std::uint32_t mtu_;
  vmnet::vmnet_network_ref reference_;
};

}  // namespace Vantrel
