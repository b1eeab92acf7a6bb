// The network settings of one interface, for the layer that configures a
// virtual machine's interfaces. Plain records; nothing is checked.
#pragma once

#include <functional>
#include <optional>

#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"

namespace VantrelExtras {

// The IPv4 part is required, so there is no default constructor; only the IPv6 part may be absent.
struct InterfaceAddress {
  CIDRv4 ipv4Address;
  std::optional<CIDRv6> ipv6Address;

  // Explicit, so a lone CIDRv4 does not turn into an interface address unnoticed.
  explicit InterfaceAddress(CIDRv4 ipv4Address, std::optional<CIDRv6> ipv6Address = std::nullopt)
      : ipv4Address(std::move(ipv4Address)), ipv6Address(std::move(ipv6Address)) {}

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Each of the four addresses may be absent independently of the others, and a record with none set
// is allowed.
struct LinkRoute {
  std::optional<IPv4Address> ipv4Destination;
  std::optional<IPv4Address> ipv4Source;
  std::optional<IPv6Address> ipv6Destination;
  std::optional<IPv6Address> ipv6Source;

  LinkRoute(std::optional<IPv4Address> ipv4Destination = std::nullopt,
            std::optional<IPv4Address> ipv4Source = std::nullopt,
            std::optional<IPv6Address> ipv6Destination = std::nullopt,
            std::optional<IPv6Address> ipv6Source = std::nullopt)
      : ipv4Destination(ipv4Destination),
        ipv4Source(ipv4Source),
        ipv6Destination(std::move(ipv6Destination)),
        ipv6Source(std::move(ipv6Source)) {}

  // Compares all four fields; an absent address equals only another absent one.
  friend bool operator==(const LinkRoute&, const LinkRoute&) = default;
};

// Either gateway may be set alone, both together, or neither.
struct DefaultRoute {
  std::optional<IPv4Address> ipv4Gateway;
  std::optional<IPv6Address> ipv6Gateway;

  DefaultRoute(std::optional<IPv4Address> ipv4Gateway = std::nullopt,
               std::optional<IPv6Address> ipv6Gateway = std::nullopt)
      : ipv4Gateway(ipv4Gateway), ipv6Gateway(std::move(ipv6Gateway)) {}

  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

namespace detail {
// Maps an absent value to 0 and a present one to its hash times 3 plus 1, so a present value whose
// own hash is 0 gives 1 and stays apart from absence.
template <class T>
std::size_t hashOptional(const std::optional<T>& value) {
  return value ? std::hash<T>()(*value) * 3 + 1 : 0;
}
}  // namespace detail

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::InterfaceAddress> {
  std::size_t operator()(const VantrelExtras::InterfaceAddress& a) const noexcept {
    // Uses the same two fields as operator==, so equal records hash alike. A field added to the
    // record belongs in both.
    return std::hash<VantrelExtras::CIDRv4>()(a.ipv4Address) * 31 +
           VantrelExtras::detail::hashOptional(a.ipv6Address);
  }
};
template <>
struct std::hash<VantrelExtras::LinkRoute> {
  std::size_t operator()(const VantrelExtras::LinkRoute& r) const noexcept {
    using VantrelExtras::detail::hashOptional;
    // Repeated multiplication by 31 weights the fields by 29791, 961, 31 and 1, so the same
    // address as destination or as source usually gives a different hash.
    return ((hashOptional(r.ipv4Destination) * 31 + hashOptional(r.ipv4Source)) * 31 +
            hashOptional(r.ipv6Destination)) *
               31 +
           hashOptional(r.ipv6Source);
  }
};
template <>
struct std::hash<VantrelExtras::DefaultRoute> {
  std::size_t operator()(const VantrelExtras::DefaultRoute& r) const noexcept {
    using VantrelExtras::detail::hashOptional;
    // The factor keeps the order of the two gateways significant in the hash.
    return hashOptional(r.ipv4Gateway) * 31 + hashOptional(r.ipv6Gateway);
  }
};
