// An Ethernet hardware address in the low 48 bits of a 64-bit value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/AddressError.h"
#include "VantrelExtras/IPv6Address.h"

namespace VantrelExtras {

struct MACAddress {
  std::uint64_t value = 0;

  MACAddress() = default;
  explicit MACAddress(std::uint64_t value) : value(value & 0xFFFFFFFFFFFFull) {}
  // Throws unableToParse.
  explicit MACAddress(std::string_view text) : value(parse(text)) {}
  // Exactly 6 bytes, most significant first; throws unableToParse otherwise.
  explicit MACAddress(const std::vector<std::uint8_t>& bytes);

  // Six two-digit hexadecimal groups joined by ":" or by "-" throughout.
  static std::uint64_t parse(std::string_view text);

  std::string description() const;

  std::vector<std::uint8_t> bytes() const { return bytes(value); }
  static std::vector<std::uint8_t> bytes(std::uint64_t value);
  static std::array<std::uint8_t, 6> fixedBytes(std::uint64_t value);

  bool isLocallyAdministered() const { return (value >> 40) & 0x02; }
  bool isMulticast() const { return (value >> 40) & 0x01; }

  // The modified EUI-64 interface address in the network's top 64 bits.
  IPv6Address ipv6Address(const IPv6Address& network) const;

  friend bool operator==(const MACAddress&, const MACAddress&) = default;
  friend auto operator<=>(const MACAddress&, const MACAddress&) = default;
};

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::MACAddress> {
  std::size_t operator()(const VantrelExtras::MACAddress& a) const noexcept {
    return std::hash<std::uint64_t>()(a.value);
  }
};

template <>
struct JSONCoding::Coding<VantrelExtras::MACAddress> {
  static void encode(Encoder& e, const VantrelExtras::MACAddress& a) { e.json() = a.description(); }
  static VantrelExtras::MACAddress decode(const Decoder& d) {
    return VantrelExtras::MACAddress(d.decode<std::string>());
  }
};
