/*
 * Converts hardware addresses between text, six bytes and the low 48 bits of a number, and derives
 * an IPv6 address from one.
 */
#include "VantrelExtras/MACAddress.h"

#include <cstdio>

#include "VantrelExtras/HexDigit.h"

namespace VantrelExtras {

MACAddress::MACAddress(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 6) throw AddressError(AddressError::unableToParse);
  for (auto b : bytes) value = (value << 8) | b;
}

std::uint64_t MACAddress::parse(std::string_view text) {
  const AddressError failure(AddressError::unableToParse);
  // Six two-digit groups and five separators make 17 characters; this check keeps every index
  // below in range.
  if (text.empty() || text.size() != 17) throw failure;
  if (text.find_first_of(" \t\n\r") != std::string_view::npos) throw failure;
  char separator = text[2];
  if (separator != ':' && separator != '-') throw failure;
  std::uint64_t value = 0;
  for (std::size_t group = 0; group < 6; ++group) {
    std::size_t at = group * 3;
    int high = hexDigitValue(text[at]);
    int low = hexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) throw failure;
    value = (value << 8) | std::uint64_t(high * 16 + low);
    // The last group has no separator after it, and a mix such as "aa:bb-cc" fails here.
    if (group < 5 && text[at + 2] != separator) throw failure;
  }
  return value;
}

std::string MACAddress::description() const {
  auto b = fixedBytes(value);
  // Room for 17 characters and the closing null.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

std::vector<std::uint8_t> MACAddress::bytes(std::uint64_t value) {
  auto fixed = fixedBytes(value);
  return {fixed.begin(), fixed.end()};
}

std::array<std::uint8_t, 6> MACAddress::fixedBytes(std::uint64_t value) {
  std::array<std::uint8_t, 6> out{};
  for (int i = 0; i < 6; ++i) out[i] = std::uint8_t(value >> (40 - 8 * i));
  return out;
}

IPv6Address MACAddress::ipv6Address(const IPv6Address& network) const {
  auto mac = fixedBytes(value);
  std::vector<std::uint8_t> result = IPv6Address::bytes(network.value);
  // Flips bit 0x02 of the first byte and puts FF FE in the middle: 00:11:22:33:44:55 in fe80::
  // gives fe80::211:22ff:fe33:4455.
  const std::uint8_t tail[8] = {
      std::uint8_t(mac[0] ^ 0x02), mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
  for (int i = 0; i < 8; ++i) result[8 + i] = tail[i];
  // The network's low 64 bits are replaced, and its zone is not carried over.
  return IPv6Address(result);
}

}  // namespace VantrelExtras
