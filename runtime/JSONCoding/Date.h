// A point in time as records carry it: seconds since 2001-01-01 00:00:00 UTC,
// kept as a double so that a value read from JSON is written back unchanged.
#pragma once

#include <chrono>
#include <compare>

namespace JSONCoding {

struct Date {
  // 2001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr double referenceDateInUnixSeconds = 978307200.0;

  double secondsSinceReferenceDate = 0;

  static Date now();
  static Date fromUnixSeconds(double seconds) { return Date{seconds - referenceDateInUnixSeconds}; }
  static Date fromSystemTime(std::chrono::system_clock::time_point time);

  double unixSeconds() const { return secondsSinceReferenceDate + referenceDateInUnixSeconds; }
  std::chrono::system_clock::time_point systemTime() const;

  auto operator<=>(const Date&) const = default;
};

}  // namespace JSONCoding
