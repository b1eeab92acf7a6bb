// An interface on a vmnet network given by reference. Made without a
// reference it cannot give a device: device() then fails. It has no IPv6
// address or gateway.
#pragma once

#include "Vantrel/Interface.h"
#include "vmnet/vmnet.h"

namespace Vantrel {

class NATNetworkInterface : public StoredInterface {
 public:
  NATNetworkInterface(VantrelExtras::CIDRv4 ipv4Address,
                      std::optional<VantrelExtras::IPv4Address> ipv4Gateway,
                      vmnet::vmnet_network_ref reference, std::optional<VantrelExtras::MACAddress> macAddress,
                      std::uint32_t mtu)
      : StoredInterface(std::move(ipv4Address), ipv4Gateway, std::nullopt, std::nullopt, macAddress, mtu),
        reference_(std::move(reference)) {}
  NATNetworkInterface(VantrelExtras::CIDRv4 ipv4Address,
                      std::optional<VantrelExtras::IPv4Address> ipv4Gateway,
                      std::optional<VantrelExtras::MACAddress> macAddress, std::uint32_t mtu)
      : NATNetworkInterface(std::move(ipv4Address), ipv4Gateway, nullptr, macAddress, mtu) {}

  const vmnet::vmnet_network_ref& reference() const { return reference_; }

  // VantrelError invalidArgument "interface has no vmnet network reference"
  // when made without one.
  sandbox::VZVirtioNetworkDeviceConfiguration device() const override;

 private:
  vmnet::vmnet_network_ref reference_;
};

}  // namespace Vantrel
