// A host network made through vmnet, handing out interfaces with fixed
// addresses: DHCP is off, every guest gets an address allocated by id. The
// IPv4 pool is the subnet without its network address, gateway, highest
// usable address and broadcast address; released addresses go to the back
// of the pool. A network with a prefix length of 31 or more has no room
// for guests and is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Vantrel/Interface.h"
#include "Vantrel/Network.h"
#include "VantrelExtras/AddressAllocator.h"
#include "vmnet/vmnet.h"

namespace Vantrel {

class VmnetNetwork : public Network {
 public:
  class Allocator {
   public:
    // VantrelError invalidArgument for a subnet with a prefix length of 31
    // or more; the pool factory's error otherwise.
    Allocator(VantrelExtras::CIDRv4 cidrV4, std::optional<VantrelExtras::CIDRv6> cidrV6);

    // The id's addresses; VantrelError exists when the id has some, the
    // pool's AllocatorError when one is full. Nothing changes on failure.
    std::pair<VantrelExtras::CIDRv4, std::optional<VantrelExtras::CIDRv6>> allocate(const std::string& id);
    // Gives the id's addresses back; an unknown id is no error.
    void release(const std::string& id);

   private:
    struct Allocation {
      std::uint32_t v4;
      std::optional<std::uint32_t> v6;
    };
    std::shared_ptr<VantrelExtras::AddressAllocator<std::uint32_t>> indexAllocatorV4_;
    std::shared_ptr<VantrelExtras::AddressAllocator<std::uint32_t>> indexAllocatorV6_;
    VantrelExtras::CIDRv4 cidrV4_;
    std::optional<VantrelExtras::CIDRv6> cidrV6_;
    std::map<std::string, Allocation> allocations_;
  };

  class Interface : public StoredInterface {
   public:
    Interface(vmnet::vmnet_network_ref reference, VantrelExtras::CIDRv4 ipv4Address,
              std::optional<VantrelExtras::IPv4Address> ipv4Gateway,
              std::optional<VantrelExtras::CIDRv6> ipv6Address,
              std::optional<VantrelExtras::IPv6Address> ipv6Gateway,
              std::optional<VantrelExtras::MACAddress> macAddress, std::uint32_t mtu)
        : StoredInterface(std::move(ipv4Address), ipv4Gateway, std::move(ipv6Address), std::move(ipv6Gateway),
                          macAddress, mtu),
          reference_(std::move(reference)) {}

    const vmnet::vmnet_network_ref& reference() const { return reference_; }
    sandbox::VZVirtioNetworkDeviceConfiguration device() const override;

   private:
    vmnet::vmnet_network_ref reference_;
  };

  // Makes the network (see vmnet/vmnet.h) and reads its subnet and prefix
  // back. Throws VantrelError: invalidArgument for a subnet with a prefix
  // length of 31 or more, unsupported when vmnet makes no configuration or
  // network, internalError when it refuses the subnet or prefix.
  VmnetNetwork(vmnet::operating_modes_t mode, std::optional<VantrelExtras::CIDRv4> subnet,
               std::optional<VantrelExtras::CIDRv6> prefixV6);

  std::shared_ptr<Vantrel::Interface> createInterface(const std::string& id) override;
  std::shared_ptr<Vantrel::Interface> createInterface(const std::string& id, std::uint32_t mtu);
  std::shared_ptr<Vantrel::Interface> createInterfaceWithoutGateway(const std::string& id);
  void releaseInterface(const std::string& id) override;

  Allocator allocator;
  const vmnet::vmnet_network_ref& reference() const { return reference_; }
  const VantrelExtras::CIDRv4& subnet() const { return subnet_; }
  const std::optional<VantrelExtras::CIDRv6>& prefixV6() const { return prefixV6_; }
  // The subnet's network address plus 1.
  VantrelExtras::IPv4Address ipv4Gateway() const { return subnet_.gateway(); }
  // The prefix's network address plus 1; none without a prefix.
  std::optional<VantrelExtras::IPv6Address> ipv6Gateway() const;

 private:
  VmnetNetwork(vmnet::vmnet_network_ref reference, VantrelExtras::CIDRv4 subnet,
               std::optional<VantrelExtras::CIDRv6> prefixV6);
  static VmnetNetwork make(vmnet::operating_modes_t mode, std::optional<VantrelExtras::CIDRv4> subnet,
                           std::optional<VantrelExtras::CIDRv6> prefixV6);
  std::shared_ptr<Vantrel::Interface> makeInterface(const std::string& id, std::uint32_t mtu,
                                                    bool withGateways);

  vmnet::vmnet_network_ref reference_;
  VantrelExtras::CIDRv4 subnet_;
  std::optional<VantrelExtras::CIDRv6> prefixV6_;
};

}  // namespace Vantrel
