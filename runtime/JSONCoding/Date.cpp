/*
 * Moves between the system clock and Date through double seconds since the Unix epoch; converting
 * back to the clock cuts off, toward zero, what is finer than its tick.
 */
#include "JSONCoding/Date.h"

namespace JSONCoding {

Date Date::now() { return fromSystemTime(std::chrono::system_clock::now()); }

Date Date::fromSystemTime(std::chrono::system_clock::time_point time) {
  std::chrono::duration<double> sinceEpoch = time.time_since_epoch();
  return fromUnixSeconds(sinceEpoch.count());
}

std::chrono::system_clock::time_point Date::systemTime() const {
  auto sinceEpoch = std::chrono::duration<double>(unixSeconds());
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace JSONCoding
