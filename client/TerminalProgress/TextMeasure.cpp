/*
 * Strips escape sequences and counts characters as two separate steps; a caller who wants only
 * visible characters counted must strip first.
 */
#include "TerminalProgress/TextMeasure.h"

#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace TerminalProgress {

std::string removingEscapeSequences(std::string_view text) {
  // Bytes as they are (Latin-1 to RE2), in time linear in the text.
  static const re2::RE2 escapeSequence("\x1b\\[[0-9;]*[a-zA-Z]", re2::RE2::Latin1);
  std::string result(text);
  re2::RE2::GlobalReplace(&result, escapeSequence, "");
  return result;
}

std::size_t characterCount(std::string_view text) {
  // ASCII text skips ICU and counts one per byte.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text.size();
  }
  UErrorCode status = U_ZERO_ERROR;
  // One iterator per thread, since it holds the position and text of the walk in progress.
  thread_local std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Without an iterator, code points are counted instead.
  if (!characters) return static_cast<std::size_t>(unicode.countChar32());
  // The iterator refers to the string without owning it, so each call must set its own.
  characters->setText(unicode);
  std::size_t count = 0;
  for (std::int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
  return count;
}

}  // namespace TerminalProgress
