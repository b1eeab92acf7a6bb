/*
 * Reads, makes and prints hardware addresses. Both ways to get a new one, from text and at random,
 * yield unicast addresses.
 */
#include "sandbox/NetworkDevice.h"

#include <sys/random.h>

#include <cstdio>

#include "VantrelExtras/MACAddress.h"

namespace sandbox {

std::optional<VZMACAddress> VZMACAddress::fromString(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  // The colons must stand at 2, 5, 8, 11 and 14; the length is already known to be 17.
  for (std::size_t i = 2; i < text.size(); i += 3)
    if (text[i] != ':') return std::nullopt;
  try {
    const VantrelExtras::MACAddress address(text);
    if (address.isMulticast()) return std::nullopt;
    return VZMACAddress(VantrelExtras::MACAddress::fixedBytes(address.value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

VZMACAddress VZMACAddress::randomLocallyAdministeredAddress() {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes or be interrupted, so the rest is asked for again.
  while (filled < bytes.size()) {
    const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += std::size_t(got);
  }
  // For example, 0xFF becomes 0xFE and 0x01 becomes 0x02.
  bytes[0] = std::uint8_t((bytes[0] & 0xFC) | 0x02);  // unicast, locally administered
  return VZMACAddress(bytes);
}

std::string VZMACAddress::string() const {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[0], bytes_[1], bytes_[2],
                bytes_[3], bytes_[4], bytes_[5]);
  return text;
}

}  // namespace sandbox
