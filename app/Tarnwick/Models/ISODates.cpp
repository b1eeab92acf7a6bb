/*
 * Writes and reads ISO 8601 times without using the local time zone, and words the distance
 * between two times. The reader moves one position through the text: readNumber and expect advance
 * it only on success, and the first mismatch ends the attempt with no date. Two shared formatters
 * differ in a single flag, and parseISODate tries one after the other. relativeDate works on the
 * difference in seconds alone and needs no calendar.
 */
#include "Tarnwick/Models/ISODates.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace Tarnwick {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `count` digits at `at`; false when there are fewer.
bool readNumber(std::string_view text, std::size_t& at, std::size_t count, int& out) {
  // Checked before any character is read, so the loop cannot run past the end. On a later failure
  // `out` may hold part of the number, and callers must drop it.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigit(text[at + i])) return false;
    out = out * 10 + (text[at + i] - '0');
  }
  at += count;
  return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::string ISODateFormatter::string(JSONCoding::Date date) const {
  const double unix = date.unixSeconds();
  // Rounding down rather than toward zero keeps the fraction positive for times before 1970: -0.25
  // becomes second -1 plus 750 milliseconds.
  double whole = std::floor(unix);
  int millis = static_cast<int>(std::lround((unix - whole) * 1000));
  // A fraction from 0.9995 up rounds to 1000, which would not fit three digits, so it carries:
  // 5.9996 becomes second 6 and 000. The plain form shares this carry but otherwise drops the
  // fraction, writing 5.75 as second 5.
  if (millis == 1000) {
    whole += 1;
    millis = 0;
  }
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  if (fractional_)
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<JSONCoding::Date> ISODateFormatter::date(std::string_view text) const {
  std::size_t at = 0;
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(text, at, 4, year) || !expect(text, at, '-') || !readNumber(text, at, 2, month) ||
      !expect(text, at, '-') || !readNumber(text, at, 2, day) || !expect(text, at, 'T') ||
      !readNumber(text, at, 2, hour) || !expect(text, at, ':') || !readNumber(text, at, 2, minute) ||
      !expect(text, at, ':') || !readNumber(text, at, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm then carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  double fraction = 0;
  if (fractional_) {
    if (!expect(text, at, '.')) return std::nullopt;
    double scale = 0.1;
    const std::size_t start = at;
    // Takes any number of digits, each worth a tenth of the one before: "250" adds 0.2, 0.05 and
    // 0. A point with no digit after it is refused below.
    while (at < text.size() && isDigit(text[at])) {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  long offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int offsetHours = 0, offsetMinutes = 0;
    if (!readNumber(text, at, 2, offsetHours) || !expect(text, at, ':') ||
        !readNumber(text, at, 2, offsetMinutes))
      return std::nullopt;
    // The offset says how far the written time is ahead of UTC, so it is subtracted at the end:
    // 09:05:00+02:00 gives 7200 and becomes 07:05:00Z.
    offset = sign * (offsetHours * 3600L + offsetMinutes * 60L);
  } else {
    // A zone is required. This is also where the plain form turns away fractional text, since it
    // finds "." in place of the zone.
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC, whereas mktime would apply the local time zone.
  const std::time_t seconds = timegm(&parts);
  return JSONCoding::Date::fromUnixSeconds(static_cast<double>(seconds - offset) + fraction);
}

const ISODateFormatter& isoPlain() {
  // Built on the first call and shared from then on; the language guarantees a single
  // initialization even when threads race for it.
  static const ISODateFormatter formatter(false);
  return formatter;
}

const ISODateFormatter& isoFractional() {
  static const ISODateFormatter formatter(true);
  return formatter;
}

std::optional<JSONCoding::Date> parseISODate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto date = isoPlain().date(*text)) return date;
  return isoFractional().date(*text);
}

std::string relativeDate(const std::optional<JSONCoding::Date>& date) {
  return relativeDate(date, JSONCoding::Date::now());
}

std::string relativeDate(const std::optional<JSONCoding::Date>& date, JSONCoding::Date now) {
  if (!date) return "—";
  // Negative for the past. The sign only picks "ago" or "in", so equal times read "in 0 sec.".
  const double difference = date->secondsSinceReferenceDate - now.secondsSinceReferenceDate;
  const double distance = std::fabs(difference);
  struct Unit {
    double seconds;
    const char* one;
    const char* many;
  };
  // Ordered from largest to smallest, because the loop stops at the first unit that fits. Months
  // count as 30 days and years as 365.
  static constexpr Unit units[] = {{365 * 86400.0, "yr.", "yr."}, {30 * 86400.0, "mo.", "mo."},
                                   {7 * 86400.0, "wk.", "wk."},   {86400.0, "day", "days"},
                                   {3600.0, "hr.", "hr."},        {60.0, "min.", "min."},
                                   {1.0, "sec.", "sec."}};
  long count = 0;
  const char* word = "sec.";
  for (const auto& unit : units) {
    // The second test makes the last unit match every distance, even one below a second. Counts
    // are rounded down: 90 seconds is "1 min." and 10 days is "1 wk.".
    if (distance >= unit.seconds || unit.seconds == 1.0) {
      count = static_cast<long>(std::floor(distance / unit.seconds));
      word = count == 1 ? unit.one : unit.many;
      break;
    }
  }
  const std::string amount = std::to_string(count) + " " + word;
  return difference < 0 ? amount + " ago" : "in " + amount;
}

}  // namespace Tarnwick
