/*
 * Turns byte counts, plain numbers, durations and transfer rates into short text for the progress
 * line. Numbers take their separators from a set of numeric conventions, passed in or read from
 * the current C locale by the shorter overloads. Rates are built on the byte-count formatter, and
 * the last functions rework finished size texts to even out decimals or to join a size with its
 * total. The functions keep no state of their own.
 */
#include "TerminalProgress/ProgressFormatting.h"

#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace TerminalProgress {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. The replacements used below contain the pattern
  // itself, as " MB" inside ".0 MB", so rescanning them would never end. The pattern must not be
  // empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  // Splits at the first blank only and drops empty parts: "5 MB" gives "5" and "MB", while "5 MB
  // left" gives "5" and "MB left".
  std::size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    if (!text.empty()) words.push_back(text);
    return words;
  }
  if (blank > 0) words.push_back(text.substr(0, blank));
  if (blank + 1 < text.size()) words.push_back(text.substr(blank + 1));
  return words;
}

// Inserts the grouping separator into a run of digits, following the group
// sizes of localeconv: each byte is a group size counted from the right, the
// last one repeats, and CHAR_MAX ends grouping.
std::string groupDigits(const std::string& digits, const NumericConventions& conventions) {
  if (conventions.groupingSeparator.empty() || conventions.grouping.empty()) return digits;
  std::vector<std::size_t> cuts;  // positions from the right where a separator goes
  std::size_t position = 0;
  std::size_t index = 0;
  int size = 0;
  while (true) {
    if (index < conventions.grouping.size()) size = static_cast<unsigned char>(conventions.grouping[index++]);
    if (size <= 0 || size == std::numeric_limits<char>::max()) break;
    position += static_cast<std::size_t>(size);
    // Stopping when the position reaches the length avoids a leading separator: "123" in groups of
    // three stays as it is.
    if (position >= digits.size()) break;
    cuts.push_back(position);
  }
  std::string grouped = digits;
  // Cuts run from right to left and are measured on the original length, so an insertion does not
  // shift those still to come. For "1234567" with groups of three, the cuts 3 and 6 give
  // "1234,567" and then "1,234,567".
  for (std::size_t cut : cuts) grouped.insert(digits.size() - cut, conventions.groupingSeparator);
  return grouped;
}

}  // namespace

NumericConventions NumericConventions::current() {
  // The structure belongs to the C library and later locale calls may overwrite it, so its
  // contents are read out here and the pointer is not kept.
  const std::lconv* lc = std::localeconv();
  NumericConventions conventions;
  // An empty decimal point leaves the default of the field in place.
  if (lc->decimal_point != nullptr && *lc->decimal_point != '\0')
    conventions.decimalSeparator = lc->decimal_point;
  if (lc->thousands_sep != nullptr) conventions.groupingSeparator = lc->thousands_sep;
  if (lc->grouping != nullptr) conventions.grouping = lc->grouping;
  return conventions;
}

std::string formattedByteCount(std::int64_t bytes, const NumericConventions& conventions) {
  static constexpr std::array<const char*, 7> units = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  const bool negative = bytes < 0;
  // Unsigned so that the most negative count has a magnitude too.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(bytes + 1)) + 1 : static_cast<std::uint64_t>(bytes);
  const std::string sign = negative ? "-" : "";
  // Counts below 1024 are exact and skip rounding and grouping.
  if (magnitude < 1024) return sign + std::to_string(magnitude) + " B";

  std::size_t unit = 1;
  long double value = static_cast<long double>(magnitude) / 1024.0L;
  while (value >= 1024.0L && unit + 1 < units.size()) {
    value /= 1024.0L;
    ++unit;
  }
  // KB gets no decimals, MB one and larger units two: 1,536 bytes become "2 KB" and 1,572,864
  // bytes become "1.5 MB".
  auto decimalsFor = [](std::size_t unitIndex) { return unitIndex == 1 ? 0 : unitIndex == 2 ? 1 : 2; };
  long double scale = std::pow(10.0L, decimalsFor(unit));
  long double rounded = std::round(value * scale) / scale;
  if (rounded >= 1024.0L && unit + 1 < units.size()) {  // 1023.96 KB rounds up into the next unit
    // The unrounded value is divided and then rounded again, because the next unit has a different
    // number of decimals. 1,048,575 bytes are about 1023.999 KB, which rounds to 1024 and so ends
    // as "1 MB".
    value /= 1024.0L;
    ++unit;
    scale = std::pow(10.0L, decimalsFor(unit));
    rounded = std::round(value * scale) / scale;
  }

  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*Lf", decimalsFor(unit), rounded);
  std::string number = buffer;
  std::size_t point = number.find('.');
  std::string whole = number.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text = sign + groupDigits(whole, conventions);
  if (!fraction.empty()) text += conventions.decimalSeparator + fraction;
  return text + " " + units[unit];
}

std::string formattedByteCount(std::int64_t bytes) {
  return formattedByteCount(bytes, NumericConventions::current());
}

std::string formattedNumber(std::int64_t value, const NumericConventions& conventions) {
  std::string digits = std::to_string(value);
  // The sign is cut from the text instead of negating the value, which would overflow for the
  // smallest 64-bit number. It also keeps the minus out of the digit grouping.
  if (value < 0) return std::string("-").append(groupDigits(digits.substr(1), conventions));
  return groupDigits(digits, conventions);
}

std::string formattedNumber(std::int64_t value) {
  return formattedNumber(value, NumericConventions::current());
}

// Once a larger unit is shown, the smaller ones follow even at zero: 45 gives "45s", 3,605 gives
// "1h 0m 5s" and 86,400 gives "1d 0h 0m 0s".
std::string formattedTime(std::int64_t s) {
  constexpr std::int64_t day = 86'400;
  constexpr std::int64_t hour = 3'600;
  std::string text;
  auto add = [&text](std::int64_t value, const char* unit) {
    if (!text.empty()) text += ' ';
    text += std::to_string(value) + unit;
  };
  bool hours = false;
  if (s >= day) add(s / day, "d");
  if (s >= day || s % day >= hour) {
    add(s % day / hour, "h");
    hours = true;
  }
  if (s >= day || hours || s % hour >= 60) add(s % hour / 60, "m");
  add(s % 60, "s");
  return text;
}

std::string formattedSizeSpeed(std::int64_t bytes, MonotonicTime start, MonotonicTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  const double seconds = static_cast<double>(elapsed) / 1'000'000'000.0;
  // No elapsed time, or a start later than now, would make the division meaningless, so the rate
  // is given as zero.
  if (seconds <= 0) return "0 B/s";
  const double perSecond = static_cast<double>(bytes) / seconds;
  // A tiny interval can give a rate beyond 64 bits; such a rate is capped.
  constexpr double limit = 9.2e18;
  // Converting a double outside the 64-bit range is undefined behaviour, so the limit is tested
  // before the cast. As an example, 2,097,152 bytes in half a second give 4,194,304 per second,
  // shown as "4 MB/s".
  const std::int64_t rate = perSecond >= limit    ? static_cast<std::int64_t>(limit)
                            : perSecond <= -limit ? static_cast<std::int64_t>(-limit)
                                                  : static_cast<std::int64_t>(perSecond);
  return formattedByteCount(rate) + "/s";
}

std::string formattedSizeSpeed(std::int64_t bytes, MonotonicTime start) {
  return formattedSizeSpeed(bytes, start, MonotonicClock::now());
}

std::int64_t secondsSinceStart(MonotonicTime start, MonotonicTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Whole seconds only, cut and not rounded: 1.9 seconds count as 1. A start in the future counts
  // as 0.
  return elapsed <= 0 ? 0 : elapsed / 1'000'000'000;
}

std::int64_t secondsSinceStart(MonotonicTime start) {
  return secondsSinceStart(start, MonotonicClock::now());
}

std::string adjustFormattedSize(const std::string& text, const NumericConventions& conventions) {
  const std::string zero = formattedByteCount(0, conventions);
  const std::string& separator = conventions.decimalSeparator;
  // A decimal separator anywhere in the text leaves all of it unchanged.
  if (text.empty() || text.find(separator) != std::string::npos) return text;
  const bool startsWithDigit = text.front() >= '0' && text.front() <= '9';
  if (!startsWithDigit && text.find(zero) != std::string::npos) return text;
  std::string adjusted = text;
  // The byte formatter drops trailing zeros, and this puts one back: with a point as separator, "5
  // MB" becomes "5.0 MB". Texts in B or KB pass through, as that formatter gives them no decimals.
  replaceAll(adjusted, " MB", separator + "0 MB");
  replaceAll(adjusted, " GB", separator + "0 GB");
  replaceAll(adjusted, " TB", separator + "0 TB");
  return adjusted;
}

std::string adjustFormattedSize(const std::string& text) {
  return adjustFormattedSize(text, NumericConventions::current());
}

std::string combineSize(const std::string& size, const std::string& totalSize) {
  const auto sizeWords = wordsOf(size);
  const auto totalWords = wordsOf(totalSize);
  // The unit is written once if both sides share it: "5 MB" and "10 MB" give "5/10 MB", while "900
  // KB" and "10 MB" give "900 KB/10 MB".
  if (sizeWords.size() == 2 && totalWords.size() == 2 && sizeWords[1] == totalWords[1]) {
    return sizeWords[0] + "/" + totalWords[0] + " " + sizeWords[1];
  }
  return size + "/" + totalSize;
}

}  // namespace TerminalProgress
