// An IPv6 address as a 128-bit value (first group most significant) with an
// optional zone identifier kept exactly as written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/AddressError.h"

namespace VantrelExtras {

using UInt128 = unsigned __int128;

struct IPv6Address {
  UInt128 value = 0;
  std::optional<std::string> zone;

  IPv6Address() = default;
  explicit IPv6Address(UInt128 value, std::optional<std::string> zone = std::nullopt)
      : value(value), zone(std::move(zone)) {}
  // Throws AddressError.
  explicit IPv6Address(std::string_view text) : IPv6Address(parse(text)) {}
  // Exactly 16 bytes, most significant first; throws unableToParse otherwise.
  explicit IPv6Address(const std::vector<std::uint8_t>& bytes,
                       std::optional<std::string> zone = std::nullopt);

  static IPv6Address parse(std::string_view text);

  // The canonical text: longest zero run (first on a tie, two groups or more)
  // compressed, lower-case hexadecimal, "%zone" appended.
  std::string description() const;

  std::vector<std::uint8_t> bytes() const { return bytes(value); }
  static std::vector<std::uint8_t> bytes(UInt128 value);
  static std::array<std::uint8_t, 16> fixedBytes(UInt128 value);

  static IPv6Address unspecified() { return IPv6Address(0); }
  static IPv6Address loopback() { return IPv6Address(1); }

  bool isLoopback() const { return value == 1; }
  bool isMulticast() const { return (value >> 120) == 0xFF; }
  bool isUnspecified() const { return value == 0; }
  bool isLinkLocal() const { return (value >> 118) == (0xFE80 >> 6); }
  bool isUniqueLocal() const { return (value >> 121) == (0xFC >> 1); }
  bool isDocumentation() const { return (value >> 96) == 0x20010DB8; }
  bool isGlobalUnicast() const {
    return !(isUnspecified() || isLoopback() || isMulticast() || isLinkLocal() || isUniqueLocal());
  }

  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;
  // By value, then by zone with an absent zone ordering as the empty text.
  friend bool operator<(const IPv6Address& a, const IPv6Address& b);
  friend bool operator>(const IPv6Address& a, const IPv6Address& b) { return b < a; }
  friend bool operator<=(const IPv6Address& a, const IPv6Address& b) { return !(b < a); }
  friend bool operator>=(const IPv6Address& a, const IPv6Address& b) { return !(a < b); }
};

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::IPv6Address> {
  std::size_t operator()(const VantrelExtras::IPv6Address& a) const noexcept {
    std::size_t h = std::hash<std::uint64_t>()(std::uint64_t(a.value >> 64)) * 31 +
                    std::hash<std::uint64_t>()(std::uint64_t(a.value));
    return h * 31 + (a.zone ? std::hash<std::string>()(*a.zone) + 1 : 0);
  }
};

template <>
struct JSONCoding::Coding<VantrelExtras::IPv6Address> {
  static void encode(Encoder& e, const VantrelExtras::IPv6Address& a) { e.json() = a.description(); }
  static VantrelExtras::IPv6Address decode(const Decoder& d) {
    return VantrelExtras::IPv6Address(d.decode<std::string>());
  }
};
