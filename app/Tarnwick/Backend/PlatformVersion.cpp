/*
 * Finds a major.minor.patch version in free text. parse splits the text into words, narrows them
 * to the one after "version" if that word occurs, and returns the first that versionOfWord
 * accepts. The pieces are views into the caller's text, so no characters are copied on the way to
 * the numbers.
 */
#include "Tarnwick/Backend/PlatformVersion.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <vector>

namespace {

// The words of the text, split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  std::optional<std::int32_t> wordStart;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8; such bytes count as part of a word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && wordStart) {
      result.push_back(text.substr(*wordStart, start - *wordStart));
      wordStart.reset();
    } else if (!space && !wordStart) {
      wordStart = start;
    }
  }
  if (wordStart) result.push_back(text.substr(*wordStart));
  return result;
}

// The longest prefix of numbers (any Unicode number) and full stops.
std::string_view numericPrefix(std::string_view word) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(word.data());
  const auto length = static_cast<std::int32_t>(word.size());
  std::int32_t offset = 0;
  while (offset < length) {
    std::int32_t next = offset;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    const bool numeric = c == '.' || (c >= 0 && (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
    if (!numeric) break;
    offset = next;
  }
  return word.substr(0, offset);
}

// Accepts ASCII digits only. The digit check also keeps out a minus sign, which from_chars would
// accept; a number too large for 64 bits gives none.
std::optional<std::int64_t> decimal(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (const char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::optional<PlatformVersion> versionOfWord(std::string_view word) {
  std::vector<std::string_view> pieces;
  const auto prefix = numericPrefix(word);
  std::size_t start = 0;
  while (start <= prefix.size()) {
    const auto dot = prefix.find('.', start);
    const auto end = dot == std::string_view::npos ? prefix.size() : dot;
    // Empty pieces between full stops are dropped, so "1..3" reads as 1 and 3.
    if (end > start) pieces.push_back(prefix.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  const auto major = decimal(pieces[0]);
  const auto minor = decimal(pieces[1]);
  if (!major || !minor) return std::nullopt;
  // Unlike major and minor, the patch may be absent or unreadable and then becomes 0: "1.3-beta"
  // gives 1.3.0.
  const auto patch = pieces.size() > 2 ? decimal(pieces[2]) : std::nullopt;
  return PlatformVersion{*major, *minor, patch.value_or(0)};
}

}  // namespace

std::string PlatformVersion::description() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<PlatformVersion> PlatformVersion::parse(std::string_view text) {
  auto examined = words(text);
  for (std::size_t index = 0; index < examined.size(); ++index) {
    if (examined[index] != "version") continue;
    // Only the word right after the first "version" is tried, with no fallback: "2.0 version x"
    // gives none although "2.0" would parse. When "version" comes last, all the words stay in
    // play.
    if (index + 1 < examined.size()) examined = {examined[index + 1]};
    break;
  }
  for (const auto word : examined)
    if (auto version = versionOfWord(word)) return version;
  return std::nullopt;
}
