/*
 * Splits a time into whole seconds, which strftime writes, and milliseconds, which are padded to
 * three digits.
 */
#include "ContainerLog/LogTimestamp.h"

#include <fmt/format.h>

#include <ctime>

namespace ContainerLog {

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Whole seconds rounded down and milliseconds kept non-negative, also
  // before 1970.
  const long long millisecondPart = ((milliseconds % 1000) + 1000) % 1000;
  // Subtracting first makes the division exact: -1 ms has the part 999, so the seconds are (-1 -
  // 999) / 1000 = -1, giving 23:59:59.999 on the last day of 1969.
  const std::time_t seconds = static_cast<std::time_t>((milliseconds - millisecondPart) / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}.{:03}Z", std::string_view(text, length), millisecondPart);
}

}  // namespace ContainerLog
