/*
 * Parses, builds and queries network blocks of both address families. Text is cut at the slash by
 * splitBlock, its address piece is parsed, and the result goes to the constructor taking address
 * and prefix, which enforces the family's longest length. Two addresses become a block by counting
 * the leading bits they share. CIDR holds one of the two block types in a variant and passes
 * queries on to it. Membership compares masked bits, so host bits kept in a block's address do not
 * affect it.
 */
#include "VantrelExtras/CIDR.h"

#include <bit>
#include <vector>

#include "VantrelExtras/TextPieces.h"

namespace VantrelExtras {

namespace {

// A decimal length with an optional sign, 0 to 255; none otherwise.
std::optional<unsigned> parseLength(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Tested after each digit, so value never exceeds 2559 and a long run of digits cannot
    // overflow it.
    if (value > 255) return std::nullopt;
  }
  // A minus sign is accepted only before zero: "-0" gives 0 and "-1" gives none.
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The address piece and a length of at most 128 from block text.
std::pair<std::string_view, Prefix> splitBlock(std::string_view text) {
  auto pieces = nonEmptyPieces(text, '/');
  if (pieces.size() != 2) throw CIDRError::invalidCIDR(std::string(text));
  auto length = parseLength(pieces[1]);
  // Only the wider IPv6 limit is tested here. A length of 33 passes and is refused later by the
  // IPv4 constructor.
  if (!length || *length > 128) throw CIDRError::invalidCIDR(std::string(text));
  return {pieces[0], Prefix(std::uint8_t(*length))};
}

int commonLeadingBits32(std::uint32_t a, std::uint32_t b) {
  // Equal addresses XOR to zero, for which countl_zero gives 32, the value the range constructor
  // tests for.
  return std::countl_zero(a ^ b);
}

// Counts in 64-bit halves, and the low half matters only when the high halves are equal. Equal
// values give 64 + 64 = 128.
int commonLeadingBits128(UInt128 a, UInt128 b) {
  UInt128 x = a ^ b;
  auto high = std::uint64_t(x >> 64);
  if (high != 0) return std::countl_zero(high);
  return 64 + std::countl_zero(std::uint64_t(x));
}

std::string caseText(const CIDRError::Case& value) {
  if (auto c = std::get_if<CIDRError::InvalidCIDR>(&value)) return "invalidCIDR(cidr: \"" + c->cidr + "\")";
  const auto& r = std::get<CIDRError::InvalidAddressRange>(value);
  return "invalidAddressRange(lower: \"" + r.lower + "\", upper: \"" + r.upper + "\")";
}

}  // namespace

std::optional<Prefix> Prefix::make(unsigned length) {
  if (length > 128) return std::nullopt;
  return Prefix(std::uint8_t(length));
}

std::optional<Prefix> Prefix::ipv4(unsigned length) {
  if (length > 32) return std::nullopt;
  return Prefix(std::uint8_t(length));
}

std::optional<Prefix> Prefix::ipv6(unsigned length) {
  return make(length);
}

// Both ends are handled apart because shifting a 32-bit value by 32 is undefined and a length
// above 32 would make the shift count wrong. Length 24 shifts by 8 and gives 0xFFFFFF00.
std::uint32_t Prefix::prefixMask32() const {
  if (length == 0) return 0;
  if (length >= 32) return 0xFFFFFFFFu;
  return ~std::uint32_t(0) << (32 - length);
}

// Same split as the 32-bit mask: length 0 would shift by the full width of 128, which is
// undefined.
UInt128 Prefix::prefixMask128() const {
  if (length == 0) return 0;
  if (length >= 128) return ~UInt128(0);
  return ~UInt128(0) << (128 - length);
}

// caseText reads value_, which is already set because it is declared before description_.
CIDRError::CIDRError(Case value) : value_(std::move(value)), description_(caseText(value_)) {}

CIDRError CIDRError::invalidCIDR(std::string cidr) {
  return CIDRError(InvalidCIDR{std::move(cidr)});
}

CIDRError CIDRError::invalidAddressRange(std::string lower, std::string upper) {
  return CIDRError(InvalidAddressRange{std::move(lower), std::move(upper)});
}

CIDRv4::CIDRv4(IPv4Address address, Prefix prefix) : address(address), prefix(prefix) {
  // The members are set by now, so description() can put the refused block into the error.
  if (prefix.length > 32) throw CIDRError::invalidCIDR(description());
}

CIDRv4::CIDRv4(std::string_view text) {
  auto [addressText, length] = splitBlock(text);
  *this = CIDRv4(IPv4Address(addressText), length);
}

CIDRv4::CIDRv4(IPv4Address lower, IPv4Address upper) {
  if (upper.value < lower.value)
    throw CIDRError::invalidAddressRange(lower.description(), upper.description());
  int n = commonLeadingBits32(lower.value, upper.value);
  if (n == 32) {
    *this = CIDRv4(lower, Prefix(32));
  } else {
    Prefix common{std::uint8_t(n)};
    *this = CIDRv4(IPv4Address(lower.value & common.prefixMask32()), common);
  }
}

IPv4Address CIDRv4::gateway() const {
  auto base = lower();
  if (base.value == 0xFFFFFFFFu) throw CIDRError::invalidCIDR(description());
  return IPv4Address(base.value + 1);
}

IPv6Address CIDRv6::gateway() const {
  const auto base = lower();
  // Checked before adding, because the sum would wrap round to zero.
  if (base.value == ~UInt128{0}) throw CIDRError::invalidCIDR(description());
  return IPv6Address(base.value + 1);
}

bool CIDRv4::contains(IPv4Address other) const {
  if (prefix.length == 0) return true;
  auto mask = prefix.prefixMask32();
  return (other.value & mask) == (address.value & mask);
}

CIDRv6::CIDRv6(IPv6Address address, Prefix prefix) : address(std::move(address)), prefix(prefix) {
  if (prefix.length > 128) throw CIDRError::invalidCIDR(description());
}

CIDRv6::CIDRv6(std::string_view text) {
  auto [addressText, length] = splitBlock(text);
  *this = CIDRv6(IPv6Address(addressText), length);
}

// Works as the IPv4 range does, but keeps the zone, which both ends must share. 2001:db8::1 and
// 2001:db8::2 differ in their last two bits, which gives 2001:db8::/126.
CIDRv6::CIDRv6(const IPv6Address& lower, const IPv6Address& upper) {
  if (upper.value < lower.value || lower.zone != upper.zone)
    throw CIDRError::invalidAddressRange(lower.description(), upper.description());
  int n = commonLeadingBits128(lower.value, upper.value);
  if (n == 128) {
    *this = CIDRv6(lower, Prefix(128));
  } else {
    Prefix common{std::uint8_t(n)};
    *this = CIDRv6(IPv6Address(lower.value & common.prefixMask128(), lower.zone), common);
  }
}

bool CIDRv6::contains(const IPv6Address& other) const {
  // Zones must match exactly whatever the length, so even a /0 block refuses an address from
  // another zone.
  if (other.zone != address.zone) return false;
  auto mask = ~prefix.suffixMask128();
  return (other.value & mask) == (address.value & mask);
}

namespace {

// Errors from both attempts are swallowed and replaced by a single invalidCIDR carrying the whole
// text, so callers do not learn which piece was wrong.
std::variant<CIDRv4, CIDRv6> parseEither(std::string_view text) {
  // Text holding a ":" never parses as an IPv4 block (the colon lands in the
  // address, the length or an extra piece), so that attempt and the error it
  // would throw are skipped; the outcome is the same.
  if (text.find(':') == std::string_view::npos) {
    try {
      return CIDRv4(text);
    } catch (const CIDRError&) {
    } catch (const AddressError&) {
    }
  }
  try {
    return CIDRv6(text);
  } catch (const CIDRError&) {
  } catch (const AddressError&) {
  }
  throw CIDRError::invalidCIDR(std::string(text));
}

// An address that is not IPv4 is taken to be IPv6 and dereferenced unchecked. The block
// constructor still checks the length, so an IPv4 address with length 64 throws.
std::variant<CIDRv4, CIDRv6> fromAddress(const IPAddress& address, Prefix prefix) {
  if (auto v4 = address.ipv4()) return CIDRv4(*v4, prefix);
  return CIDRv6(*address.ipv6(), prefix);
}

// Ends of different families match neither test and are reported as an invalid range, like
// reversed ends.
std::variant<CIDRv4, CIDRv6> fromRange(const IPAddress& lower, const IPAddress& upper) {
  if (lower.isV4() && upper.isV4()) return CIDRv4(*lower.ipv4(), *upper.ipv4());
  if (lower.isV6() && upper.isV6()) return CIDRv6(*lower.ipv6(), *upper.ipv6());
  throw CIDRError::invalidAddressRange(lower.description(), upper.description());
}

}  // namespace

CIDR::CIDR(std::string_view text) : value_(parseEither(text)) {}
CIDR::CIDR(const IPAddress& address, Prefix prefix) : value_(fromAddress(address, prefix)) {}
CIDR::CIDR(const IPAddress& lower, const IPAddress& upper) : value_(fromRange(lower, upper)) {}

IPAddress CIDR::address() const {
  return std::visit([](const auto& b) { return IPAddress(b.address); }, value_);
}
Prefix CIDR::prefix() const {
  return std::visit([](const auto& b) { return b.prefix; }, value_);
}
IPAddress CIDR::lower() const {
  return std::visit([](const auto& b) { return IPAddress(b.lower()); }, value_);
}
IPAddress CIDR::upper() const {
  return std::visit([](const auto& b) { return IPAddress(b.upper()); }, value_);
}
std::string CIDR::description() const {
  return std::visit([](const auto& b) { return b.description(); }, value_);
}

// The family is tested before the dereference, so an address of the other family gives false
// instead of reading an empty optional.
bool CIDR::contains(const IPAddress& other) const {
  if (auto v4 = std::get_if<CIDRv4>(&value_)) return other.isV4() && v4->contains(*other.ipv4());
  return other.isV6() && std::get<CIDRv6>(value_).contains(*other.ipv6());
}

}  // namespace VantrelExtras

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<VantrelExtras::Prefix>;
