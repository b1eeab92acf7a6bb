// Prefix lengths and network blocks in CIDR notation. A block keeps its
// address as written, host bits included; the network address is `lower`.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VantrelExtras/IPAddress.h"

namespace VantrelExtras {

struct Prefix {
  std::uint8_t length = 0;

  Prefix() = default;
  explicit Prefix(std::uint8_t length) : length(length) {}

  // A prefix for lengths up to 128, else none.
  static std::optional<Prefix> make(unsigned length);
  static std::optional<Prefix> ipv4(unsigned length);
  static std::optional<Prefix> ipv6(unsigned length);

  std::string description() const { return std::to_string(length); }

  std::uint32_t prefixMask32() const;
  std::uint32_t suffixMask32() const { return ~prefixMask32(); }
  UInt128 prefixMask128() const;
  UInt128 suffixMask128() const { return ~prefixMask128(); }

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// The error of all three block types.
class CIDRError : public std::exception {
 public:
  struct InvalidCIDR {
    std::string cidr;
    friend bool operator==(const InvalidCIDR&, const InvalidCIDR&) = default;
  };
  struct InvalidAddressRange {
    std::string lower;
    std::string upper;
    friend bool operator==(const InvalidAddressRange&, const InvalidAddressRange&) = default;
  };
  using Case = std::variant<InvalidCIDR, InvalidAddressRange>;

  static CIDRError invalidCIDR(std::string cidr);
  static CIDRError invalidAddressRange(std::string lower, std::string upper);

  const Case& value() const { return value_; }
  // The error has no text of its own; this names the case and its payload.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CIDRError& a, const CIDRError& b) { return a.value_ == b.value_; }

 private:
  explicit CIDRError(Case value);
  Case value_;
  std::string description_;
};

struct CIDRv4 {
  IPv4Address address;
  Prefix prefix;

  // Throws invalidCIDR for a length above 32.
  CIDRv4(IPv4Address address, Prefix prefix);
  // Throws CIDRError or the address's AddressError.
  explicit CIDRv4(std::string_view text);
  // The smallest block holding both addresses; invalidAddressRange when reversed.
  CIDRv4(IPv4Address lower, IPv4Address upper);

  IPv4Address lower() const { return IPv4Address(address.value & prefix.prefixMask32()); }
  IPv4Address upper() const { return IPv4Address(address.value | prefix.suffixMask32()); }
  // lower + 1. Only 255.255.255.255/32 has none: that throws invalidCIDR.
  IPv4Address gateway() const;
  bool contains(IPv4Address other) const;
  std::string description() const { return address.description() + "/" + prefix.description(); }

  friend bool operator==(const CIDRv4&, const CIDRv4&) = default;
};

struct CIDRv6 {
  IPv6Address address;
  Prefix prefix;

  // Throws invalidCIDR for a length above 128.
  CIDRv6(IPv6Address address, Prefix prefix);
  explicit CIDRv6(std::string_view text);
  // The smallest block holding both; invalidAddressRange when reversed or zones differ.
  CIDRv6(const IPv6Address& lower, const IPv6Address& upper);

  IPv6Address lower() const { return IPv6Address(address.value & ~prefix.suffixMask128()); }
  IPv6Address upper() const { return IPv6Address(address.value | prefix.suffixMask128(), address.zone); }
  bool contains(const IPv6Address& other) const;
  // The block's first address plus one, without zone; invalidCIDR for the
  // one block whose first address is the last address of all.
  IPv6Address gateway() const;
  std::string description() const { return address.description() + "/" + prefix.description(); }

  friend bool operator==(const CIDRv6&, const CIDRv6&) = default;
};

class CIDR {
 public:
  using Error = CIDRError;

  CIDR(CIDRv4 block) : value_(std::move(block)) {}  // NOLINT(google-explicit-constructor)
  CIDR(CIDRv6 block) : value_(std::move(block)) {}  // NOLINT(google-explicit-constructor)
  // IPv4 first, then IPv6; invalidCIDR with the text when neither parses.
  explicit CIDR(std::string_view text);
  CIDR(const IPAddress& address, Prefix prefix);
  CIDR(const IPAddress& lower, const IPAddress& upper);

  IPAddress address() const;
  Prefix prefix() const;
  IPAddress lower() const;
  IPAddress upper() const;
  bool contains(const IPAddress& other) const;
  std::string description() const;

  const std::variant<CIDRv4, CIDRv6>& value() const { return value_; }

  friend bool operator==(const CIDR&, const CIDR&) = default;

 private:
  std::variant<CIDRv4, CIDRv6> value_;
};

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::Prefix> {
  std::size_t operator()(const VantrelExtras::Prefix& p) const noexcept { return p.length; }
};
template <>
struct std::hash<VantrelExtras::CIDRv4> {
  std::size_t operator()(const VantrelExtras::CIDRv4& c) const noexcept {
    return std::hash<VantrelExtras::IPv4Address>()(c.address) * 131 + c.prefix.length;
  }
};
template <>
struct std::hash<VantrelExtras::CIDRv6> {
  std::size_t operator()(const VantrelExtras::CIDRv6& c) const noexcept {
    return std::hash<VantrelExtras::IPv6Address>()(c.address) * 131 + c.prefix.length;
  }
};
template <>
struct std::hash<VantrelExtras::CIDR> {
  std::size_t operator()(const VantrelExtras::CIDR& c) const noexcept {
    return std::hash<std::variant<VantrelExtras::CIDRv4, VantrelExtras::CIDRv6>>()(c.value());
  }
};

template <>
struct JSONCoding::Coding<VantrelExtras::Prefix> : JSONCoding::RecordCoding<VantrelExtras::Prefix> {
  static constexpr auto fields() { return std::tuple{field("length", &VantrelExtras::Prefix::length)}; }
};
extern template struct JSONCoding::RecordCoding<VantrelExtras::Prefix>;

template <class Block>
struct JSONCoding::Coding<Block, std::enable_if_t<std::is_same_v<Block, VantrelExtras::CIDRv4> ||
                                                  std::is_same_v<Block, VantrelExtras::CIDRv6> ||
                                                  std::is_same_v<Block, VantrelExtras::CIDR>>> {
  static void encode(Encoder& e, const Block& block) { e.json() = block.description(); }
  static Block decode(const Decoder& d) { return Block(std::string_view(d.decode<std::string>())); }
};
