/*
 * Converts IPv4 addresses between dotted text, four bytes and one 32-bit number. All three forms
 * put the first group in the top eight bits, so shifts of 24, 16, 8 and 0 link them.
 */
#include "VantrelExtras/IPv4Address.h"

namespace VantrelExtras {

IPv4Address::IPv4Address(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 4) throw AddressError(AddressError::unableToParse);
  value = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
          std::uint32_t(bytes[3]);
}

std::uint32_t IPv4Address::parse(std::string_view text) {
  const AddressError failure(AddressError::unableToParse);
  if (text.empty()) throw failure;
  if (text.size() < 7 || text.size() > 15) throw failure;
  if (text.find_first_of(" \t\n\r") != std::string_view::npos) throw failure;

  std::uint32_t result = 0;
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    // One group: 1 to 3 digits, no leading zero unless it is "0".
    std::size_t start = i;
    unsigned group = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // A fourth digit is refused before it is added, so group stays at 999 or below and cannot
      // overflow.
      if (i - start == 3) throw failure;
      group = group * 10 + unsigned(text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0) throw failure;
    if (digits > 1 && text[start] == '0') throw failure;
    if (group > 255) throw failure;
    result = (result << 8) | group;
    ++groups;
    if (groups == 4) {
      // Text left after the fourth group, such as a further dot, is a failure.
      if (i != text.size()) throw failure;
      return result;
    }
    if (i == text.size() || text[i] != '.') throw failure;
    // After a final dot the next pass finds no digits and throws.
    ++i;
  }
}

std::string IPv4Address::description() const {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::vector<std::uint8_t> IPv4Address::bytes(std::uint32_t value) {
  auto fixed = fixedBytes(value);
  return {fixed.begin(), fixed.end()};
}

std::array<std::uint8_t, 4> IPv4Address::fixedBytes(std::uint32_t value) {
  return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
          std::uint8_t(value)};
}

}  // namespace VantrelExtras
