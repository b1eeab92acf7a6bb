// Byte counts in binary units: mib(2) is 2097152.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace VantrelExtras {

namespace detail {

// Multiplies and throws instead of wrapping; in a constant expression, either throw becomes a
// compile error.
template <std::integral T>
constexpr std::uint64_t timesUnit(T value, std::uint64_t unit) {
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) throw std::out_of_range("encountered negative number during conversion to memory amount");
  }
  const auto count = static_cast<std::uint64_t>(value);
  // Dividing the maximum keeps the test itself from overflowing. With the unit 1 << 40, the
  // largest count accepted is 16777215, since 16777216 times that unit is exactly 2^64.
  if (count > std::numeric_limits<std::uint64_t>::max() / unit)
    throw std::overflow_error("UInt64 overflow when converting to memory amount");
  return count * unit;
}

}  // namespace detail

template <std::integral T>
constexpr std::uint64_t kib(T value) {
  return detail::timesUnit(value, 1ULL << 10);
}
template <std::integral T>
constexpr std::uint64_t mib(T value) {
  return detail::timesUnit(value, 1ULL << 20);
}
template <std::integral T>
constexpr std::uint64_t gib(T value) {
  return detail::timesUnit(value, 1ULL << 30);
}
template <std::integral T>
constexpr std::uint64_t tib(T value) {
  return detail::timesUnit(value, 1ULL << 40);
}
// The largest count that fits here is 16383; zero gives zero, as with the other units.
template <std::integral T>
constexpr std::uint64_t pib(T value) {
  return detail::timesUnit(value, 1ULL << 50);
}

}  // namespace VantrelExtras
