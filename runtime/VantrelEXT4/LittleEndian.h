// Little-endian byte images of on-disk values. Every host this code runs on is
// little-endian, so a record's byte image is its own memory: the records are
// laid out field by field exactly as on disk (see Types.h) and move to and from
// the image file in one piece.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace VantrelEXT4 {

enum class Endianness { little, big };

inline constexpr Endianness Endian =
    std::endian::native == std::endian::little ? Endianness::little : Endianness::big;
static_assert(Endian == Endianness::little, "the EXT4 records are written as their memory images");

// Calls `body` with the value's little-endian byte image (valid during the
// call only) and returns its result.
template <class T, class Body>
decltype(auto) withUnsafeLittleEndianBytes(const T& value, Body&& body) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::forward<Body>(body)(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)));
}

// Hands a buffer of little-endian bytes to `body` as it is.
template <class Body>
decltype(auto) withUnsafeLittleEndianBuffer(std::span<const std::uint8_t> buffer, Body&& body) {
  return std::forward<Body>(body)(buffer);
}

// A value loaded from the first bytes of `buffer`, taken as little-endian.
template <class T>
T loadLittleEndian(std::span<const std::uint8_t> buffer) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (buffer.size() < sizeof(T)) throw std::out_of_range("buffer too short for the loaded value");
  T value;
  std::memcpy(&value, buffer.data(), sizeof(T));
  return value;
}

// Appends the little-endian bytes of a 16- or 32-bit value.
template <class T, class Bytes>
void appendLittleEndian(Bytes& bytes, T value) {
  static_assert(std::is_unsigned_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace VantrelEXT4
