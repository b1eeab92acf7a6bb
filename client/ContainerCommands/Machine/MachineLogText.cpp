/*
 * Trims and splits log text on one shared test, newlineAt, which tells how many bytes the newline
 * character at a position takes. Both functions return copies, so their results do not depend on
 * the caller's buffer.
 */
#include "ContainerCommands/Machine/MachineLogText.h"

namespace ContainerCommands {

namespace {

// The length of the newline character at `at`, or 0. The text is UTF-8.
std::size_t newlineAt(std::string_view text, std::size_t at) {
  // Plain char may be signed, and then a byte such as 0xC2 would compare as negative and never
  // match.
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // The size checks make a sequence cut off by the end of the text count as ordinary bytes.
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(text[at + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string trimmedNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = newlineAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  // A newline character ends the text when one starts at most three bytes before its end.
  for (bool trimmed = true; trimmed && end > begin;) {
    trimmed = false;
    // Tries each possible length, and the match must reach exactly to the end: in "\nab" the
    // newline three bytes back has length 1, so nothing is trimmed.
    for (std::size_t length = 1; length <= 3 && length <= end - begin; ++length)
      if (newlineAt(text.substr(0, end), end - length) == length) {
        end -= length;
        trimmed = true;
        break;
      }
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = newlineAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    // In "a\r\nb" the carriage return yields "a"; at the line feed, at equals start, so no empty
    // line is added.
    if (at > start) lines.emplace_back(text.substr(start, at - start));
    at += length;
    start = at;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace ContainerCommands
