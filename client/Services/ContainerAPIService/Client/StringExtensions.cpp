#include "Services/ContainerAPIService/Client/StringExtensions.h"

#include <unicode/brkiter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <ctime>
#include <memory>

namespace ContainerAPIClient {

namespace {

icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Reads `count` decimal digits at `at`.
std::optional<int> number(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    if (text[index] < '0' || text[index] > '9') return std::nullopt;
    value = value * 10 + (text[index] - '0');
  }
  return value;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace

void trimLeft(std::string& text, std::string_view character) {
  if (character.empty() || text.empty()) return;
  const icu::UnicodeString whole = utf16(text);
  const icu::UnicodeString wanted = utf16(character);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return;
  clusters->setText(whole);
  std::size_t matched = 0;
  for (std::int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
       start = end, end = clusters->next()) {
    if (whole.tempSubStringBetween(start, end) != wanted) break;
    ++matched;
  }
  // Each matched character is a copy of `character`'s own bytes.
  text.erase(0, matched * character.size());
}

bool isAbsolutePath(std::string_view text) {
  return !text.empty() && text.front() == '/';
}

std::optional<JSONCoding::Date> fromISO8601Date(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss.f+ then Z or +HH:mm / -HH:mm
  auto year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
  auto hour = number(text, 11, 2), minute = number(text, 14, 2), second = number(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::nullopt;

  std::size_t at = 19;
  if (at >= text.size() || text[at] != '.') return std::nullopt;
  double fraction = 0;
  double scale = 0.1;
  const std::size_t fractionStart = ++at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
    fraction += (text[at] - '0') * scale;
  if (at == fractionStart) return std::nullopt;

  long offsetSeconds = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto offsetHours = number(zone, 1, 2), offsetMinutes = number(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offsetSeconds = (*offsetHours * 3600L + *offsetMinutes * 60L) * (zone[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }

  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  const std::time_t utc = timegm(&parts);
  return JSONCoding::Date::fromUnixSeconds(static_cast<double>(utc - offsetSeconds) + fraction);
}

std::optional<std::string> fromISO8601DateString(std::string_view text, std::string_view format) {
  const auto date = fromISO8601Date(text);
  if (!date) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(utf16(format), status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString formatted;
  formatter.format(date->unixSeconds() * 1000.0, formatted);
  std::string result;
  return formatted.toUTF8String(result);
}

}  // namespace ContainerAPIClient
