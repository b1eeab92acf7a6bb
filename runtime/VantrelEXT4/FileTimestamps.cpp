/*
 * Converts dates to and from one packed 64-bit layout, on which fs() and dateFromFSTimestamp()
 * must agree (seconds in bits 0 to 31, epoch in 32 and 33, nanoseconds from 34 up), and fills in
 * absent file times.
 */
#include "VantrelEXT4/FileTimestamps.h"

#include <cmath>

namespace VantrelEXT4 {

namespace {

constexpr double earliestSeconds = -2147483648.0;  // 1901-12-13T20:45:52Z
constexpr double latestSeconds = 15032385535.0;    // 0x3_7FFF_FFFF, 2446-05-10T22:38:55Z
constexpr std::uint64_t earliestEncoding = 0x80000000;
constexpr std::uint64_t latestEncoding = 0x37FFFFFFF;

}  // namespace

std::uint64_t fs(const Date& date) {
  const double t = date.unixSeconds();
  if (t < earliestSeconds) return earliestEncoding;
  if (t > latestSeconds) return latestEncoding;
  const double whole = std::floor(t);
  const auto seconds = static_cast<std::int64_t>(whole);
  const auto low = static_cast<std::uint32_t>(seconds);
  // The low half is read back as signed, so the epoch holds what that loses: 2147483648 has a low
  // half that reads as -2147483648, and the difference of 2^32 gives epoch 1.
  const auto epoch = static_cast<std::uint64_t>((seconds - static_cast<std::int32_t>(low)) >> 32);
  auto nanoseconds = static_cast<std::uint64_t>((t - whole) * 1e9);
  // For a tiny negative time t - whole can round to 1.0, which would give a full 1000000000.
  if (nanoseconds > 999999999) nanoseconds = 999999999;
  return (nanoseconds << 34) | (epoch << 32) | low;
}

Date dateFromFSTimestamp(std::uint64_t value) {
  const auto seconds =
      static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value))) +
      static_cast<std::int64_t>((value >> 32) & 0x3) * (std::int64_t{1} << 32);
  const auto nanoseconds = value >> 34;
  return Date::fromUnixSeconds(static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(seconds));
}

FileTimestamps::FileTimestamps() : FileTimestamps(std::nullopt, std::nullopt, std::nullopt) {}

FileTimestamps::FileTimestamps(std::optional<Date> access, std::optional<Date> modification,
                               std::optional<Date> creation)
    : now(Date::now()) {
  this->access = access.value_or(now);
  this->modification = modification.value_or(now);
  this->creation = creation.value_or(now);
}

}  // namespace VantrelEXT4
