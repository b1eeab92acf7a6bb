// Dates as the application's records write them (ISO 8601 text in UTC) and
// read them back, and the short relative form the lists show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/Date.h"

namespace Tarnwick {

// One of the two shared ISO 8601 forms: internet date-time ("Z" for UTC,
// or a "+hh:mm"/"-hh:mm" offset when read), with or without fractional
// seconds. Each reads only its own form.
class ISODateFormatter {
 public:
  explicit constexpr ISODateFormatter(bool fractionalSeconds) : fractional_(fractionalSeconds) {}

  std::string string(JSONCoding::Date date) const;
  std::optional<JSONCoding::Date> date(std::string_view text) const;

 private:
  bool fractional_;
};

// Whole seconds, e.g. 2025-01-31T09:05:00Z.
const ISODateFormatter& isoPlain();
// Milliseconds, e.g. 2025-01-31T09:05:00.250Z.
const ISODateFormatter& isoFractional();

// Reads either form; none for absent or unreadable text.
std::optional<JSONCoding::Date> parseISODate(const std::optional<std::string>& text);

// "—" for an absent date, else a short English text relative to `now`
// ("5 sec. ago", "3 hr. ago", "in 2 min.").
std::string relativeDate(const std::optional<JSONCoding::Date>& date);
std::string relativeDate(const std::optional<JSONCoding::Date>& date, JSONCoding::Date now);

}  // namespace Tarnwick
