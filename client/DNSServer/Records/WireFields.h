// Big-endian fields of the DNS wire format, read and written at an offset the
// caller has already checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DNSServer::wire {

inline std::uint16_t readUInt16(const std::uint8_t* at) {
  return std::uint16_t((std::uint16_t(at[0]) << 8) | at[1]);
}

inline void writeUInt16(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint16_t value) {
  buffer[offset] = std::uint8_t(value >> 8);
  buffer[offset + 1] = std::uint8_t(value);
}

inline void writeUInt32(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint32_t value) {
  writeUInt16(buffer, offset, std::uint16_t(value >> 16));
  writeUInt16(buffer, offset + 2, std::uint16_t(value));
}

// True when `count` bytes starting at `offset` lie inside the buffer.
inline bool fits(std::size_t length, std::size_t offset, std::size_t count) {
  return offset <= length && count <= length - offset;
}

}  // namespace DNSServer::wire
