// How the progress line writes counts, byte sizes, transfer speeds and
// elapsed times. Every text of these kinds on the line comes from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace TerminalProgress {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

// The separators of a locale's numbers, as localeconv(3) gives them.
struct NumericConventions {
  std::string decimalSeparator = ".";
  std::string groupingSeparator;  // empty: digits are not grouped
  std::string grouping;           // localeconv's group sizes, e.g. "\3"

  // The conventions of the calling thread's current locale; "." when the
  // locale has no decimal separator.
  static NumericConventions current();
};

// A byte count with binary units (1 KB = 1,024 bytes): a number, a blank and
// one of "B", "KB", "MB", "GB", "TB", "PB", "EB". Kilobytes are whole, MB has
// at most one decimal, larger units at most two; trailing zeros are dropped
// ("5 MB", "1.5 MB", "1.07 GB"). Zero is "0 B".
std::string formattedByteCount(std::int64_t bytes, const NumericConventions& conventions);
std::string formattedByteCount(std::int64_t bytes);

// A count in decimal with the locale's grouping ("1,234,567" with "," in
// groups of three; "1234567" in the C locale).
std::string formattedNumber(std::int64_t value, const NumericConventions& conventions);
std::string formattedNumber(std::int64_t value);

// Elapsed seconds as "59s", "1m 0s", "1h 0m 5s", "1d 1h 1m 1s".
std::string formattedTime(std::int64_t seconds);

// `bytes` spread over the time since `start`, e.g. "1.5 MB/s"; "0 B/s" when no
// time has passed (or `start` lies ahead).
std::string formattedSizeSpeed(std::int64_t bytes, MonotonicTime start, MonotonicTime now);
std::string formattedSizeSpeed(std::int64_t bytes, MonotonicTime start);

// Whole seconds since `start`, rounded down; 0 when `start` lies ahead.
std::int64_t secondsSinceStart(MonotonicTime start, MonotonicTime now);
std::int64_t secondsSinceStart(MonotonicTime start);

// Gives whole MB, GB and TB values one decimal ("5 MB" -> "5.0 MB", also
// inside "5 MB/s"); texts with a decimal already, bytes and KB are unchanged.
std::string adjustFormattedSize(const std::string& text, const NumericConventions& conventions);
std::string adjustFormattedSize(const std::string& text);

// "1.5 MB" and "3.0 MB" give "1.5/3.0 MB"; with different units the two texts
// are joined by "/" ("512 KB/3.0 MB").
std::string combineSize(const std::string& size, const std::string& totalSize);

}  // namespace TerminalProgress
