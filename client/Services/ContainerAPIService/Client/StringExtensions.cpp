/*
 * Trims, tests and reformats text, leaving Unicode and date patterns to ICU. ICU works on UTF-16
 * while callers pass UTF-8, so text is converted on the way in and, for formatted dates, on the
 * way out.
 */
#include "Services/ContainerAPIService/Client/StringExtensions.h"

#include <unicode/brkiter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "VantrelOCI/Client/BearerToken.h"

namespace ContainerAPIClient {

namespace {

icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

void trimLeft(std::string& text, std::string_view character) {
  if (character.empty() || text.empty()) return;
  const icu::UnicodeString whole = utf16(text);
  const icu::UnicodeString wanted = utf16(character);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the text is left as it was.
  if (U_FAILURE(status)) return;
  clusters->setText(whole);
  std::size_t matched = 0;
  for (std::int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
       start = end, end = clusters->next()) {
    // Whole clusters are compared, and the first mismatch ends the run. For "//a/" and "/",
    // matched reaches 2 and two bytes go; the later slash stays.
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
  const auto time = VantrelOCI::parseInternetDateTimeWithFractionalSeconds(std::string(text));
  if (!time) return std::nullopt;
  return JSONCoding::Date::fromSystemTime(*time);
}

std::optional<std::string> fromISO8601DateString(std::string_view text, std::string_view format) {
  const auto date = fromISO8601Date(text);
  if (!date) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(utf16(format), status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString formatted;
  // ICU takes dates as milliseconds since the epoch in a double, so 1.5 seconds becomes 1500.0.
  formatter.format(date->unixSeconds() * 1000.0, formatted);
  std::string result;
  return formatted.toUTF8String(result);
}

}  // namespace ContainerAPIClient
