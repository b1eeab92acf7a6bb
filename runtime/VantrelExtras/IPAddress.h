// The choice of an IPv4 or an IPv6 address.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"

namespace VantrelExtras {

// Holds exactly one of the two kinds, and keeps an IPv4 address distinct from its IPv6-mapped
// form.
class IPAddress {
 public:
  // Implicit, so an IPv4Address can be passed where an IPAddress is expected.
  IPAddress(IPv4Address address) : value_(address) {}             // NOLINT(google-explicit-constructor)
  IPAddress(IPv6Address address) : value_(std::move(address)) {}  // NOLINT(google-explicit-constructor)
  // Text holding a ":" is IPv6, else text holding a "." IPv4; throws AddressError.
  explicit IPAddress(std::string_view text);

  std::string description() const;

  bool isV4() const { return std::holds_alternative<IPv4Address>(value_); }
  bool isV6() const { return std::holds_alternative<IPv6Address>(value_); }
  std::optional<IPv4Address> ipv4() const;
  std::optional<IPv6Address> ipv6() const;

  bool isLoopback() const;
  bool isMulticast() const;
  bool isUnspecified() const;

  const std::variant<IPv4Address, IPv6Address>& value() const { return value_; }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::variant<IPv4Address, IPv6Address> value_;
};

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::IPAddress> {
  std::size_t operator()(const VantrelExtras::IPAddress& a) const noexcept {
    // Hashing the variant uses the std::hash specialisations of both address types, so those must
    // stay visible here.
    return std::hash<std::variant<VantrelExtras::IPv4Address, VantrelExtras::IPv6Address>>()(a.value());
  }
};

// The JSON form is one plain string. Decoding parses it again, so the kind is found from the
// punctuation and bad text throws AddressError.
template <>
struct JSONCoding::Coding<VantrelExtras::IPAddress> {
  static void encode(Encoder& e, const VantrelExtras::IPAddress& a) { e.json() = a.description(); }
  static VantrelExtras::IPAddress decode(const Decoder& d) {
    return VantrelExtras::IPAddress(d.decode<std::string>());
  }
};
