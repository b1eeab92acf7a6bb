// An IPv4 address as a 32-bit value, the first dotted group most significant.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/AddressError.h"

namespace VantrelExtras {

template <class AddressType>
class AddressAllocator;

struct IPv4Address {
  std::uint32_t value = 0;

  IPv4Address() = default;
  explicit IPv4Address(std::uint32_t value) : value(value) {}
  // Throws AddressError.
  explicit IPv4Address(std::string_view text) : value(parse(text)) {}
  // Exactly 4 bytes, most significant first; throws unableToParse otherwise.
  explicit IPv4Address(const std::vector<std::uint8_t>& bytes);

  // Dotted decimal text to the value; every failure is unableToParse.
  static std::uint32_t parse(std::string_view text);

  std::string description() const;

  std::vector<std::uint8_t> bytes() const { return bytes(value); }
  static std::vector<std::uint8_t> bytes(std::uint32_t value);
  static std::array<std::uint8_t, 4> fixedBytes(std::uint32_t value);

  bool isLoopback() const { return (value >> 24) == 127; }
  bool isMulticast() const { return (value >> 28) == 0xE; }
  bool isUnspecified() const { return value == 0; }
  bool isLinkLocal() const { return (value >> 16) == 0xA9FE; }
  bool isBroadcast() const { return value == 0xFFFFFFFFu; }

  // An allocator of the addresses lower ... lower + size - 1; rangeExceeded
  // when size is below 1 or the range passes 255.255.255.255.
  static std::shared_ptr<AddressAllocator<IPv4Address>> allocator(std::uint32_t lower, std::int64_t size);

  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
  friend auto operator<=>(const IPv4Address&, const IPv4Address&) = default;
};

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::IPv4Address> {
  std::size_t operator()(const VantrelExtras::IPv4Address& a) const noexcept {
    return std::hash<std::uint32_t>()(a.value);
  }
};

template <>
struct JSONCoding::Coding<VantrelExtras::IPv4Address> {
  static void encode(Encoder& e, const VantrelExtras::IPv4Address& a) { e.json() = a.description(); }
  static VantrelExtras::IPv4Address decode(const Decoder& d) {
    return VantrelExtras::IPv4Address(d.decode<std::string>());
  }
};
