/*
 * Creates a vmnet network, reads back the addresses it really received and hands out guest
 * addresses from them. The public constructor goes through make, which configures vmnet and then
 * builds the object from the reported subnet and prefix, so the pools match the live network and
 * not the request. Creating an interface first allocates addresses under an id and then wraps them
 * with the shared network reference; releaseInterface returns them by the same id. The allocator's
 * map and pools are the mutable state, and the map has no lock here, so callers must serialise
 * allocation and release.
 */
#include "Vantrel/VmnetNetwork.h"

#include <arpa/inet.h>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace {

using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;
using VantrelExtras::Prefix;

[[noreturn]] void fail(VantrelError::Code code, const std::string& message) {
  throw VantrelError(code, message);
}

// Runs before any size arithmetic: for a /31 the upper and lower addresses differ by 1, and
// subtracting 3 would wrap the unsigned pool size to 4294967294.
void refuseTooSmall(const CIDRv4& subnet) {
  if (subnet.prefix.length >= 31)
    fail(VantrelError::Code::invalidArgument,
         "subnet " + subnet.description() + " has no room for guests: the prefix length must be at most 30");
}

// The prefix's network bits with `index` in the low bits.
IPv6Address indexedAddress(const CIDRv6& prefix, std::uint32_t index) {
  return IPv6Address(prefix.lower().value | VantrelExtras::UInt128(index));
}

}  // namespace

VmnetNetwork::Allocator::Allocator(CIDRv4 cidrV4, std::optional<CIDRv6> cidrV6)
    : cidrV4_(std::move(cidrV4)), cidrV6_(std::move(cidrV6)) {
  refuseTooSmall(cidrV4_);
  const std::uint32_t lower = cidrV4_.lower().value;
  const std::uint32_t upper = cidrV4_.upper().value;
  const std::uint32_t size = upper - lower - 3;
  indexAllocatorV4_ = VantrelExtras::UInt32::rotatingAllocator(lower + 2, size);
  // IPv6 indexes start at 2 because 1 belongs to the gateway. The count equals the IPv4 pool's;
  // with the prefix fd00::/64, index 2 becomes fd00::2.
  if (cidrV6_) indexAllocatorV6_ = VantrelExtras::UInt32::rotatingAllocator(2, size);
}

std::pair<CIDRv4, std::optional<CIDRv6>> VmnetNetwork::Allocator::allocate(const std::string& id) {
  // Checked before either pool is touched, so a duplicate id costs no address.
  if (allocations_.contains(id))
    fail(VantrelError::Code::exists, "allocation with id " + id + " already exists");
  const std::uint32_t v4 = indexAllocatorV4_->allocate();
  const CIDRv4 address(IPv4Address(v4), cidrV4_.prefix);
  std::optional<std::uint32_t> v6;
  std::optional<CIDRv6> address6;
  if (indexAllocatorV6_ && cidrV6_) {
    try {
      v6 = indexAllocatorV6_->allocate();
      address6 = CIDRv6(indexedAddress(*cidrV6_, *v6), cidrV6_->prefix);
    } catch (...) {
      // An id gets both addresses or neither. If the IPv6 step throws, the IPv6 index is returned
      // only if it was taken, then the IPv4 one, and the original error passes on.
      if (v6) indexAllocatorV6_->release(*v6);
      indexAllocatorV4_->release(v4);
      throw;
    }
  }
  allocations_.emplace(id, Allocation{v4, v6});
  return {address, address6};
}

void VmnetNetwork::Allocator::release(const std::string& id) {
  auto found = allocations_.find(id);
  if (found == allocations_.end()) return;
  indexAllocatorV4_->release(found->second.v4);
  // The IPv6 index is absent when the network had no prefix at allocation time.
  if (found->second.v6 && indexAllocatorV6_) indexAllocatorV6_->release(*found->second.v6);
  allocations_.erase(found);
}

sandbox::VZVirtioNetworkDeviceConfiguration VmnetNetwork::Interface::device() const {
  auto device = makeNetworkDevice(*this);
  device.attachment = std::make_shared<sandbox::VZVmnetNetworkDeviceAttachment>(reference_);
  return device;
}

// The allocator is declared before the other members and so is initialised first, from copies.
// Moving subnet or prefixV6 into it would leave subnet_ and prefixV6_ with moved-from values.
VmnetNetwork::VmnetNetwork(vmnet::vmnet_network_ref reference, CIDRv4 subnet, std::optional<CIDRv6> prefixV6)
    : allocator(subnet, prefixV6),
      reference_(std::move(reference)),
      subnet_(std::move(subnet)),
      prefixV6_(std::move(prefixV6)) {}

VmnetNetwork::VmnetNetwork(vmnet::operating_modes_t mode, std::optional<CIDRv4> subnet,
                           std::optional<CIDRv6> prefixV6)
    : VmnetNetwork(make(mode, std::move(subnet), std::move(prefixV6))) {}

VmnetNetwork VmnetNetwork::make(vmnet::operating_modes_t mode, std::optional<CIDRv4> subnet,
                                std::optional<CIDRv6> prefixV6) {
  if (subnet) refuseTooSmall(*subnet);
  vmnet::vmnet_return_t status = vmnet::VMNET_FAILURE;
  auto configuration = vmnet::vmnet_network_configuration_create(mode, &status);
  if (!configuration)
    fail(VantrelError::Code::unsupported,
         "failed to create vmnet config with status " + std::to_string(status));
  vmnet::vmnet_network_configuration_disable_dhcp(configuration);
  if (subnet) {
    const in_addr gateway{htonl(subnet->gateway().value)};
    const in_addr mask{htonl(subnet->prefix.prefixMask32())};
    status = vmnet::vmnet_network_configuration_set_ipv4_subnet(configuration, &gateway, &mask);
    if (status != vmnet::VMNET_SUCCESS)
      fail(VantrelError::Code::internalError,
           "failed to set IPv4 subnet " + subnet->description() + " for network");
  }
  if (prefixV6) {
    in6_addr prefix{};
    const auto bytes = prefixV6->lower().bytes();
    std::copy(bytes.begin(), bytes.end(), prefix.s6_addr);
    status =
        vmnet::vmnet_network_configuration_set_ipv6_prefix(configuration, &prefix, prefixV6->prefix.length);
    if (status != vmnet::VMNET_SUCCESS)
      fail(VantrelError::Code::internalError,
           "failed to set IPv6 prefix " + prefixV6->description() + " for network");
  }
  auto network = vmnet::vmnet_network_create(configuration, &status);
  if (!network || status != vmnet::VMNET_SUCCESS)
    fail(VantrelError::Code::unsupported,
         "failed to create vmnet network with status " + std::to_string(status));

  in_addr address{};
  in_addr mask{};
  vmnet::vmnet_network_get_ipv4_subnet(network, &address, &mask);
  const std::uint32_t maskValue = ntohl(mask.s_addr);
  const std::uint32_t lower = ntohl(address.s_addr) & maskValue;
  const std::uint32_t upper = lower + ~maskValue;
  CIDRv4 readSubnet{IPv4Address(lower), IPv4Address(upper)};

  std::optional<CIDRv6> readPrefix;
  in6_addr prefix{};
  std::uint8_t length = 0;
  vmnet::vmnet_network_get_ipv6_prefix(network, &prefix, &length);
  // A length of 0 leaves the network without IPv6, as does one above 128.
  if (length > 0 && length <= 128) {
    try {
      readPrefix =
          CIDRv6(IPv6Address(std::vector<std::uint8_t>(prefix.s6_addr, prefix.s6_addr + 16)), Prefix(length));
    } catch (const std::exception&) {
      // A prefix that cannot be represented is dropped, and the network goes on with IPv4 alone.
      readPrefix.reset();
    }
  }
  return VmnetNetwork(std::move(network), std::move(readSubnet), std::move(readPrefix));
}

std::optional<IPv6Address> VmnetNetwork::ipv6Gateway() const {
  if (!prefixV6_) return std::nullopt;
  return IPv6Address(prefixV6_->lower().value + 1);
}

std::shared_ptr<Vantrel::Interface> VmnetNetwork::makeInterface(const std::string& id, std::uint32_t mtu,
                                                                bool withGateways) {
  // Allocation comes first, so a duplicate id or a full pool throws before an interface exists.
  // Leaving out the gateways does not change which addresses are taken.
  auto [address, address6] = allocator.allocate(id);
  return std::make_shared<Interface>(reference_, address,
                                     withGateways ? std::optional(ipv4Gateway()) : std::nullopt, address6,
                                     withGateways ? ipv6Gateway() : std::nullopt, std::nullopt, mtu);
}

std::shared_ptr<Vantrel::Interface> VmnetNetwork::createInterface(const std::string& id) {
  return makeInterface(id, 1500, true);
}

std::shared_ptr<Vantrel::Interface> VmnetNetwork::createInterface(const std::string& id, std::uint32_t mtu) {
  return makeInterface(id, mtu, true);
}

std::shared_ptr<Vantrel::Interface> VmnetNetwork::createInterfaceWithoutGateway(const std::string& id) {
  return makeInterface(id, 1500, false);
}

// An Interface object still held keeps its address after this, so call it once the guest has
// stopped using it.
void VmnetNetwork::releaseInterface(const std::string& id) {
  allocator.release(id);
}

}  // namespace Vantrel
