/*
 * Produces the ids for new records: a 64-digit hexadecimal one from the kernel's random source,
 * and a lower-case UUID from the shared helper.
 */
#include "ContainerResource/ManagedResource.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "VantrelExtras/UUIDText.h"

namespace ContainerResource {

namespace {

void fillRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked for, so the loop moves on by what it got. A
    // call interrupted by a signal is repeated; other errors are thrown.
    ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string rightPaddedHex128(unsigned long long high, unsigned long long low) {
  char text[40];
  // The low half needs its inner zeros once a high half precedes it: 1 and 0xab give "1" and
  // "00000000000000ab", 17 digits, and 15 zeros follow. Zero gives "0" and then 31 more.
  if (high != 0)
    std::snprintf(text, sizeof text, "%llx%016llx", high, low);
  else
    std::snprintf(text, sizeof text, "%llx", low);
  std::string hex = text;
  if (hex.size() < 32) hex.append(32 - hex.size(), '0');
  return hex;
}

std::string generateDefaultId() {
  std::array<std::uint64_t, 4> halves{};
  fillRandom(halves.data(), sizeof halves);
  return rightPaddedHex128(halves[0], halves[1]) + rightPaddedHex128(halves[2], halves[3]);
}

std::string generateLowercaseUUID() {
  return VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower);
}

}  // namespace ContainerResource
