/*
 * Divides a count by thousands until its rounded value fits a unit, then prints it and trims the
 * zeros.
 */
#include "ContainerCommands/Output/ByteCount.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

namespace ContainerCommands {

std::string formatByteCount(std::uint64_t bytes) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (bytes > largest) bytes = largest;
  if (bytes == 0) return "Zero KB";
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // The capped maximum is about 9.22 EB, so the units do not run out.
  constexpr std::array<std::string_view, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  auto decimals = [](std::size_t unit) { return unit == 0 ? 0 : unit == 1 ? 1 : 2; };
  auto rounded = [&](double v, std::size_t u) {
    const double scale = std::pow(10.0, decimals(u));
    return std::round(v * scale) / scale;
  };
  // The unit in which the rounded value stays below 1000.
  while (unit + 1 < units.size() && rounded(value, unit) >= 1000) {
    // Rounding before the test matters at the edges: 999600 bytes would round to 1000 KB, so it
    // moves on and prints as 1 MB.
    value /= 1000;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals(unit), rounded(value, unit));
  std::string number(text);
  // Without a point the zeros are significant: 100 KB stays, while 2.50 GB becomes 2.5 GB.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + std::string(units[unit]);
}

}  // namespace ContainerCommands
