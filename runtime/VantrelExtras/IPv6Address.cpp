/*
 * Parses IPv6 text into a 128-bit number plus zone, and writes it back in compressed form. Parsing
 * strips the zone, then a dotted IPv4 tail, then reads hexadecimal groups from the left into a
 * 16-byte buffer. Groups after a "::" are first stored directly behind those before it and moved
 * to the end once their number is known.
 */
#include "VantrelExtras/IPv6Address.h"

#include <cstring>

#include "VantrelExtras/HexDigit.h"
#include "VantrelExtras/IPv4Address.h"

namespace VantrelExtras {

namespace {

// Folds 16 bytes, most significant first, so the result does not depend on the machine's byte
// order.
UInt128 fromBytes(const std::uint8_t* bytes) {
  UInt128 value = 0;
  for (int i = 0; i < 16; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

IPv6Address::IPv6Address(const std::vector<std::uint8_t>& bytes, std::optional<std::string> zone)
    : zone(std::move(zone)) {
  if (bytes.size() != 16) throw AddressError(AddressError::unableToParse);
  value = fromBytes(bytes.data());
}

IPv6Address IPv6Address::parse(std::string_view text) {
  std::uint8_t bytes[16] = {};
  std::optional<std::size_t> ellipsis;
  std::size_t limit = 16;

  // Zone: everything after the last "%".
  std::string_view address = text;
  std::optional<std::string> zone;
  if (auto percent = text.rfind('%'); percent != std::string_view::npos) {
    // A "%" with nothing after it, as in "fe80::1%", is an error and not an absent zone.
    if (percent + 1 == text.size()) throw AddressError(AddressError::invalidZoneIdentifier);
    address = text.substr(0, percent);
    zone = std::string(text.substr(percent + 1));
  }

  // An IPv4 tail after the last ":" fills the last four bytes.
  std::string_view rest = address;
  bool hasTail = false;
  auto lastColon = address.rfind(':');
  if (address.find('.') != std::string_view::npos && lastColon != std::string_view::npos &&
      lastColon + 1 != address.size()) {
    std::uint32_t tail = 0;
    try {
      tail = IPv4Address::parse(address.substr(lastColon + 1));
    } catch (const AddressError&) {
      // Reports the IPv4 parser's general failure as a fault of the suffix, so callers can tell it
      // from a bad hexadecimal group.
      throw AddressError(AddressError::invalidIPv4SuffixInIPv6Address);
    }
    auto tailBytes = IPv4Address::fixedBytes(tail);
    std::memcpy(bytes + 12, tailBytes.data(), 4);
    // The groups may now fill only bytes 0 to 11, as the tail owns the last four.
    limit = 12;
    hasTail = true;
    bool doubleColon = lastColon > 0 && address[lastColon - 1] == ':';
    rest = address.substr(0, doubleColon ? lastColon + 1 : lastColon);
  }

  if (rest.substr(0, 2) == "::") {
    ellipsis = 0;
    rest.remove_prefix(2);
    if (rest.empty()) {
      return IPv6Address(hasTail ? fromBytes(bytes) : 0, std::move(zone));
    }
  }

  std::size_t i = 0;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    unsigned group = 0;
    std::size_t digits = 0;
    // Reads at most four digits; a fifth is then found where a colon must stand and gives
    // malformedAddress.
    while (digits < 4 && pos < rest.size() && hexDigitValue(rest[pos]) >= 0) {
      group = (group << 4) | unsigned(hexDigitValue(rest[pos]));
      ++pos;
      ++digits;
    }
    if (digits == 0) throw AddressError(AddressError::invalidHexGroup);
    bytes[i] = std::uint8_t(group >> 8);
    bytes[i + 1] = std::uint8_t(group);
    i += 2;
    if (pos == rest.size()) break;

    if (rest[pos] != ':') throw AddressError(AddressError::malformedAddress);
    // A lone colon at the end is refused, while a closing "::" passes on to the ellipsis branch.
    if (pos + 1 == rest.size()) throw AddressError(AddressError::malformedAddress);
    if (rest[pos + 1] == ':') {
      if (ellipsis) throw AddressError(AddressError::multipleEllipsis);
      ellipsis = i;
      pos += 2;
    } else {
      pos += 1;
    }
    // Stops before another group could be written past limit, which would overrun the buffer or
    // the IPv4 tail.
    if (i >= limit) {
      if (pos < rest.size()) throw AddressError(AddressError::malformedAddress);
      break;
    }
  }

  if (!ellipsis) {
    if (i != limit) throw AddressError(AddressError::incompleteAddress);
  } else {
    // An ellipsis must stand for at least one group, so eight written groups plus "::" are
    // refused.
    if (i >= limit) throw AddressError(AddressError::malformedAddress);
    std::size_t moved = i - *ellipsis;
    std::size_t target = limit - moved;
    // For "1::2", ellipsis is 2 and i is 4, so bytes 2 and 3 move to 14 and 15, and bytes 2 to 13
    // are then zeroed. The ranges can overlap when many groups follow, hence memmove, and the
    // clearing must come after the move.
    std::memmove(bytes + target, bytes + *ellipsis, moved);
    std::memset(bytes + *ellipsis, 0, target - *ellipsis);
  }
  return IPv6Address(fromBytes(bytes), std::move(zone));
}

std::string IPv6Address::description() const {
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = unsigned((value >> (112 - 16 * g)) & 0xFFFF);

  int bestStart = -1, bestLength = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }
  // A single zero group is written as "0" and not compressed.
  if (bestLength < 2) bestStart = -1;

  static const char* digits = "0123456789abcdef";
  auto hex = [](unsigned group) {
    std::string out;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (group >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit, so 0x0db8 gives "db8" and 0 gives
      // "0".
      if (d != 0 || started || shift == 0) {
        out += digits[d];
        started = true;
      }
    }
    return out;
  };

  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      // Past the start, the group before has already written one colon, so one more completes the
      // "::".
      out += g == 0 ? "::" : ":";
      g += bestLength - 1;
      continue;
    }
    out += hex(groups[g]);
    if (g != 7) out += ':';
  }
  if (zone) out += "%" + *zone;
  return out;
}

std::vector<std::uint8_t> IPv6Address::bytes(UInt128 value) {
  auto fixed = fixedBytes(value);
  return {fixed.begin(), fixed.end()};
}

std::array<std::uint8_t, 16> IPv6Address::fixedBytes(UInt128 value) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = std::uint8_t(value >> (120 - 8 * i));
  return out;
}

bool operator<(const IPv6Address& a, const IPv6Address& b) {
  if (a.value != b.value) return a.value < b.value;
  static const std::string empty;
  return (a.zone ? *a.zone : empty) < (b.zone ? *b.zone : empty);
}

}  // namespace VantrelExtras
