/*
 * Turns size text into a number with a unit, converts between units by way of bytes, and prints
 * sizes back. Parsing trims and lowercases the text with ICU, splits it after the leading run of
 * digits and points, and reads the two parts separately. The number is kept as written until
 * valueIn is asked for another unit, so "2048mb" stays 2048 mebibytes. The labels used for
 * printing are themselves units the parser accepts.
 */
#include "ContainerPersistence/MemorySize.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace ContainerPersistence {

namespace {

// A line break is not blank, so one at the end makes the unit invalid; a no-break space is blank,
// as Unicode classes it as a space separator.
bool isBlank(UChar32 c) {
  return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Moves by code points, not 16-bit units, so a surrogate pair is never cut in half. Text that is
// all blanks gives an empty string.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && isBlank(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    int32_t previous = text.moveIndex32(end, -1);
    if (!isBlank(text.char32At(previous))) break;
    end = previous;
  }
  return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isNumberCharacter(UChar32 c) {
  return (c >= '0' && c <= '9') || c == '.';
}

// Expects only digits and points, which is what parse passes, so whatever is not a point counts as
// a digit. "1.5", ".5" and "5." are read; ".", "1.2.3" and empty text are not.
std::optional<double> readNumber(const std::string& text) {
  std::size_t points = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.')
      ++points;
    else
      ++digits;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // A number too large for a double ends here as an out-of-range error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects lower case. No unit means bytes; "k", "kb" and "kib" all give kibibytes, and "kg" fails
// on its suffix. The error carries the whole unit text, not just the letter.
InformationUnit parseUnit(const std::string& unitText) {
  char letter = 'b';
  if (!unitText.empty()) {
    letter = unitText.front();
    std::string_view rest = std::string_view(unitText).substr(1);
    if (!(rest.empty() || rest == "b" || rest == "ib"))
      throw Measurement::ParseError::invalidSymbol(unitText);
  }
  const auto& units = Measurement::binaryUnits();
  auto found = units.find(letter);
  if (found == units.end()) throw Measurement::ParseError::invalidSymbol(unitText);
  return found->second;
}

}  // namespace

double bytesPerUnit(InformationUnit unit) {
  switch (unit) {
    case InformationUnit::bits:
      return 0.125;
    case InformationUnit::bytes:
      return 1;
    case InformationUnit::kilobytes:
      return 1e3;
    case InformationUnit::megabytes:
      return 1e6;
    case InformationUnit::gigabytes:
      return 1e9;
    case InformationUnit::kibibytes:
      return 1024.0;
    case InformationUnit::mebibytes:
      return 1048576.0;
    case InformationUnit::gibibytes:
      return 1073741824.0;
    case InformationUnit::tebibytes:
      return 1099511627776.0;
    case InformationUnit::pebibytes:
      return 1125899906842624.0;
  }
  // Reached only by a value that is none of the enumerators.
  return 1;
}

Measurement::ParseError::ParseError(std::optional<std::string> symbol) : symbol_(std::move(symbol)) {
  // Reads symbol_ and not the parameter, which has already been moved from.
  description_ = symbol_ ? "invalid symbol: " + *symbol_ : "invalid size";
}

Measurement::ParseError Measurement::ParseError::invalidSymbol(std::string symbol) {
  return ParseError(std::move(symbol));
}

Measurement::ParseError Measurement::ParseError::invalidSize() {
  return ParseError(std::nullopt);
}

// The decimal units are absent, so "1kb" is 1024 bytes and not 1000.
const std::map<char, InformationUnit>& Measurement::binaryUnits() {
  static const std::map<char, InformationUnit> units{
      {'b', InformationUnit::bytes},     {'k', InformationUnit::kibibytes}, {'m', InformationUnit::mebibytes},
      {'g', InformationUnit::gibibytes}, {'t', InformationUnit::tebibytes}, {'p', InformationUnit::pebibytes},
  };
  return units;
}

Measurement Measurement::parse(std::string_view text) {
  icu::UnicodeString lowered =
      trimmed(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
  lowered.toLower(icu::Locale::getRoot());
  if (lowered.isEmpty()) throw ParseError::invalidSize();

  // "1.5 GiB" splits into "1.5" and "gib". A leading minus sign stops the scan at once and leaves
  // the number empty, so no negative size is parsed.
  int32_t split = 0;
  while (split < lowered.length() && isNumberCharacter(lowered.char32At(split)))
    split = lowered.moveIndex32(split, 1);
  std::string numberPart = utf8(trimmed(icu::UnicodeString(lowered, 0, split)));
  std::string unitPart = utf8(trimmed(icu::UnicodeString(lowered, split)));

  // The number is judged before the unit, so "abc" is an invalid size and not an invalid symbol.
  auto number = readNumber(numberPart);
  if (!number) throw ParseError::invalidSize();
  return Measurement{*number, parseUnit(unitPart)};
}

double Measurement::valueIn(InformationUnit target) const {
  // The same unit needs no arithmetic and so no rounding. Otherwise 1.5 gibibytes in mebibytes is
  // 1.5 * 1073741824 / 1048576 = 1536.
  if (target == unit) return value;
  return value * bytesPerUnit(unit) / bytesPerUnit(target);
}

bool operator==(const Measurement& a, const Measurement& b) {
  // An exact comparison of doubles; the binary units are powers of two, so "1g" equals "1024m".
  return a.valueIn(InformationUnit::bytes) == b.valueIn(InformationUnit::bytes);
}

MemorySize::MemorySize(std::string_view text) : measurement_(Measurement::parse(text)) {}

// Covers the six units that parsing can give, so a parsed size never prints as "unknown".
const std::map<InformationUnit, std::string>& MemorySize::unitLabels() {
  static const std::map<InformationUnit, std::string> labels{
      {InformationUnit::bytes, "b"},      {InformationUnit::kibibytes, "kb"},
      {InformationUnit::mebibytes, "mb"}, {InformationUnit::gibibytes, "gb"},
      {InformationUnit::tebibytes, "tb"}, {InformationUnit::pebibytes, "pb"},
  };
  return labels;
}

std::string MemorySize::formatted() const {
  // The whole part printed from the double itself, so a size too large for a
  // 64-bit integer still prints as a number the parser reads back.
  char number[400];
  // Without trunc, "%.0f" would round 1.7 up to 2. A fraction is dropped, so "1.5g" prints as
  // "1gb", which is also the text JSON encoding stores. The largest double has 309 digits and fits
  // the buffer.
  std::snprintf(number, sizeof number, "%.0f", std::trunc(measurement_.value));
  const auto& labels = unitLabels();
  auto label = labels.find(measurement_.unit);
  return std::string(number) + (label == labels.end() ? "unknown" : label->second);
}

std::uint64_t MemorySize::toUInt64(InformationUnit unit) const {
  double count = std::round(measurement_.valueIn(unit));
  // The limit is 2 to the 64th and is excluded, as casting a double that large is undefined:
  // "16777216t" in bytes hits it exactly and throws. The negated form also catches a NaN.
  if (!(count >= 0 && count < 18446744073709551616.0))
    throw std::overflow_error("UInt64 overflow when converting to memory amount");
  return static_cast<std::uint64_t>(count);
}

namespace Parsers {

// The text is not trimmed, unlike a size, so "true" with a space before it gives no value.
std::optional<bool> parseBool(std::string_view text) {
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());
  std::string value = utf8(lowered);
  if (value == "true" || value == "t") return true;
  if (value == "false" || value == "f") return false;
  return std::nullopt;
}

}  // namespace Parsers

}  // namespace ContainerPersistence
