/*
 * Decides whether a bearer token may still be used, and holds the strict date-time parser which
 * that decision rests on. The parser walks the text once from left to right, with digits() and
 * expect() sharing one position, then checks ranges, converts the fields as UTC and applies the
 * zone offset. isValid() parses the issue time in its fractional form, compares the token's age
 * with its lifetime and finally compares scopes. Malformed text gives none rather than an
 * exception, and a token with such an issue time counts as not valid.
 */
#include "VantrelOCI/Client/BearerToken.h"

#include <cctype>
#include <ctime>

namespace VantrelOCI {

namespace {

// Reads exactly `count` digits at `position`.
std::optional<int> digits(const std::string& text, std::size_t& position, std::size_t count) {
  if (position + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[position + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Callers ask for at most 4 digits, so the value stays within 9999 and cannot overflow.
    value = value * 10 + (c - '0');
  }
  position += count;
  return value;
}

// Consumes one given character. On a mismatch the position stays put, which lets the caller try
// another character at the same place, as the zone parsing does.
bool expect(const std::string& text, std::size_t& position, char c) {
  if (position >= text.size() || text[position] != c) return false;
  ++position;
  return true;
}

// An RFC 3339 date-time, with a fraction of a second exactly when `fraction`.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(const std::string& text,
                                                                           bool fraction) {
  std::size_t p = 0;
  const auto year = digits(text, p, 4);
  if (!year || !expect(text, p, '-')) return std::nullopt;
  const auto month = digits(text, p, 2);
  if (!month || !expect(text, p, '-')) return std::nullopt;
  const auto day = digits(text, p, 2);
  if (!day || !expect(text, p, 'T')) return std::nullopt;
  const auto hour = digits(text, p, 2);
  if (!hour || !expect(text, p, ':')) return std::nullopt;
  const auto minute = digits(text, p, 2);
  if (!minute || !expect(text, p, ':')) return std::nullopt;
  const auto second = digits(text, p, 2);
  if (!second) return std::nullopt;

  // At least one digit of the fraction; digits below a nanosecond are dropped.
  std::int64_t nanoseconds = 0;
  if (fraction) {
    if (!expect(text, p, '.')) return std::nullopt;
    // The first digit is worth 100,000,000 ns and each later one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are consumed
    // but add nothing.
    std::int64_t scale = 100000000;
    const std::size_t fractionStart = p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
      nanoseconds += (text[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == fractionStart) return std::nullopt;
  }

  int offsetSeconds = 0;
  if (expect(text, p, 'Z')) {
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    const int sign = text[p] == '-' ? -1 : 1;
    ++p;
    const auto offsetHours = digits(text, p, 2);
    if (!offsetHours || !expect(text, p, ':')) return std::nullopt;
    const auto offsetMinutes = digits(text, p, 2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end: "+02:30"
    // gives 9000 seconds, and 12:00:00+02:30 becomes 09:30:00 UTC.
    offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  // Trailing text of any kind, even a space, makes the whole text invalid.
  if (p != text.size()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;

  std::tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  // timegm reads the fields as UTC whatever the local zone is, and normalises them in place. 30
  // February 2024 comes back as 1 March, so the changed tm_mday exposes the bad day that the check
  // against 31 let through.
  const std::time_t seconds = ::timegm(&fields);
  if (fields.tm_mday != *day) return std::nullopt;  // a day the month does not have
  return std::chrono::system_clock::from_time_t(seconds - offsetSeconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanoseconds));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseInternetDateTimeWithFractionalSeconds(
    const std::string& text) {
  return parseInternetDateTime(text, true);
}

std::optional<std::chrono::system_clock::time_point> parseInternetDateTimeWithoutFractionalSeconds(
    const std::string& text) {
  return parseInternetDateTime(text, false);
}

bool TokenResponse::isValid(const std::optional<std::string>& wantedScope) const {
  return isValid(wantedScope, std::chrono::system_clock::now());
}

bool TokenResponse::isValid(const std::optional<std::string>& wantedScope,
                            std::chrono::system_clock::time_point now) const {
  if (!issuedAt) return false;
  const auto issued = parseInternetDateTimeWithFractionalSeconds(*issuedAt);
  if (!issued) return false;
  const std::chrono::duration<double> elapsed = now - *issued;
  // A missing lifetime counts as 0, so such a token has expired as soon as its issue time is
  // reached. The bound is strict: with 300 seconds, an age of 299.9 passes and 300 does not.
  const double limit = static_cast<double>(expiresIn.value_or(0));
  if (!(elapsed.count() < limit)) return false;
  // An absent scope matches nothing, not even another absent scope.
  if (!wantedScope || !scope) return false;
  return *wantedScope == *scope;
}

}  // namespace VantrelOCI

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<VantrelOCI::TokenResponse>;
