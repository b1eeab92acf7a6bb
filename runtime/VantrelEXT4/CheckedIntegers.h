// Arithmetic on on-disk quantities (sizes, block numbers, counts) across mixed
// widths: each operation gives the exact result or throws std::overflow_error;
// nothing wraps or truncates silently. Only the listed operand types are
// accepted (a deleted template catches any other pair), so no implicit
// conversion slips in.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace VantrelEXT4::checked {

namespace detail {
[[noreturn]] inline void violation(const char* operation) {
  throw std::overflow_error(std::string("integer operation out of range: ") + operation);
}
}  // namespace detail

template <class A, class B>
void quotient(A, B) = delete;
template <class A, class B>
void remainder(A, B) = delete;
template <class A, class B>
void product(A, B) = delete;
template <class A, class B>
void difference(A, B) = delete;
template <class A, class B>
void sum(A, B) = delete;

inline std::uint32_t quotient(std::uint64_t a, std::uint32_t b) {
  if (b == 0 || a / b > std::numeric_limits<std::uint32_t>::max()) detail::violation("UInt64 / UInt32");
  return static_cast<std::uint32_t>(a / b);
}

inline std::uint64_t remainder(std::uint64_t a, std::uint32_t b) {
  if (b == 0) detail::violation("UInt64 % UInt32");
  return a % b;
}

inline std::uint64_t product(std::uint64_t a, std::uint32_t b) {
  std::uint64_t result;
  if (__builtin_mul_overflow(a, std::uint64_t{b}, &result)) detail::violation("UInt64 * UInt32");
  return result;
}

inline std::uint64_t product(std::uint64_t a, std::int64_t b) {
  std::uint64_t result;
  if (b < 0 || __builtin_mul_overflow(a, static_cast<std::uint64_t>(b), &result))
    detail::violation("UInt64 * Int64");
  return result;
}

inline std::int64_t product(std::uint32_t a, std::int64_t b) {
  std::int64_t result;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(a), b, &result)) detail::violation("UInt32 * Int64");
  return result;
}

inline std::uint64_t difference(std::uint64_t a, std::uint32_t b) {
  if (b > a) detail::violation("UInt64 - UInt32");
  return a - b;
}

inline std::uint32_t difference(std::uint32_t a, std::int64_t b) {
  if (b < 0 || b > a) detail::violation("UInt32 - Int64");
  return a - static_cast<std::uint32_t>(b);
}

inline std::uint32_t difference(std::uint32_t a, std::uint16_t b) {
  if (b > a) detail::violation("UInt32 - UInt16");
  return a - b;
}

inline std::uint32_t sum(std::uint32_t a, std::int64_t b) {
  if (b < 0 || b > std::numeric_limits<std::uint32_t>::max() ||
      a > std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(b))
    detail::violation("UInt32 + Int64");
  return a + static_cast<std::uint32_t>(b);
}

inline std::int64_t sum(std::int64_t a, std::uint32_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(b))
    detail::violation("Int64 + UInt32");
  return a + b;
}

// The same sum, stored where a 32-bit value is wanted.
inline std::uint32_t sumAsUInt32(std::int64_t a, std::uint32_t b) {
  if (a < 0 || a > std::numeric_limits<std::uint32_t>::max() ||
      static_cast<std::uint64_t>(a) + b > std::numeric_limits<std::uint32_t>::max())
    detail::violation("Int64 + UInt32");
  return static_cast<std::uint32_t>(a) + b;
}

inline std::uint32_t quotient(std::uint32_t a, std::int64_t b) {
  if (b <= 0 || b > std::numeric_limits<std::uint32_t>::max()) detail::violation("UInt32 / Int64");
  return a / static_cast<std::uint32_t>(b);
}

}  // namespace VantrelEXT4::checked

namespace VantrelEXT4 {

// The halves of split on-disk fields: value = hi × 2^32 + lo (or 2^16).
inline std::uint32_t lo(std::uint64_t value) {
  return static_cast<std::uint32_t>(value);
}
inline std::uint32_t hi(std::uint64_t value) {
  return static_cast<std::uint32_t>(value >> 32);
}
inline std::uint16_t lo(std::uint32_t value) {
  return static_cast<std::uint16_t>(value);
}
inline std::uint16_t hi(std::uint32_t value) {
  return static_cast<std::uint16_t>(value >> 16);
}

// The directory-entry file-type code of a mode's type bits.
constexpr std::uint8_t fileType(std::uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x1000:
      return 5;  // FIFO
    case 0x2000:
      return 3;  // character device
    case 0x4000:
      return 2;  // directory
    case 0x6000:
      return 4;  // block device
    case 0x8000:
      return 1;  // regular file
    case 0xA000:
      return 7;  // symbolic link
    case 0xC000:
      return 6;  // socket
    default:
      return 0;
  }
}

}  // namespace VantrelEXT4
