/*
 * Implements white-space trimming, line splitting, grapheme boundaries, path clean-up and name
 * checks over UTF-8 bytes. The text scanners share decodeAt for going forward and previousStart
 * for going back, so a malformed sequence is stepped over byte by byte instead of ending the scan.
 * isSpace, built on isBlank and isLineBreak, decides what is trimmed. On the path side,
 * expandingTilde relies on homeOf, and absolute passes joined paths through standardized. Returned
 * string views point into the caller's text, which must outlive them.
 */
#include "Tarnwick/Compose/ComposeText.h"

#include <pwd.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace Compose::Text {

namespace {

// Decodes the code point at `offset`; invalid bytes count as one byte each
// and are no white space.
char32_t decodeAt(std::string_view text, std::size_t offset, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  // The lead byte's high bits give the sequence length; a stray continuation byte (10xxxxxx) fits
  // none of the forms and gets 0.
  std::size_t count = byte < 0x80           ? 1
                      : (byte >> 5) == 0x6  ? 2
                      : (byte >> 4) == 0xe  ? 3
                      : (byte >> 3) == 0x1e ? 4
                                            : 0;
  if (count == 0 || offset + count > text.size()) {
    length = 1;
    return 0xfffd;
  }
  // The mask keeps the lead byte's payload bits. E2 80 A8 starts with 2, goes to 0x80, then to
  // (0x80 << 6) | 0x28 = 0x2028, the line separator.
  char32_t value = count == 1 ? byte : byte & (0x7f >> count);
  for (std::size_t i = 1; i < count; ++i) {
    const auto next = static_cast<unsigned char>(text[offset + i]);
    if ((next & 0xc0) != 0x80) {
      length = 1;
      return 0xfffd;
    }
    value = (value << 6) | (next & 0x3f);
  }
  length = count;
  return value;
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool isSpace(char32_t c, bool lineBreaks) {
  return isBlank(c) || (lineBreaks && isLineBreak(c));
}

// The start of the code point that ends at `end`.
std::size_t previousStart(std::string_view text, std::size_t end) {
  // Needs end > 0, since end - 1 would wrap. The walk passes at most three continuation bytes, the
  // longest tail a UTF-8 sequence has.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
  std::size_t length = 0;
  decodeAt(text, start, length);
  // The code point found must end exactly at `end`. With "a" and a stray 0x80, the walk reaches
  // "a", whose length 1 falls short of 2, so just the last byte is taken.
  return start + length == end ? start : end - 1;
}

std::string homeOf(const std::string& user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to offer, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int status = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                  : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (status != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  // pw_dir points into buffer, so it must be copied into the result before buffer is destroyed.
  return found->pw_dir;
}

}  // namespace

std::string_view trimmed(std::string_view text, bool lineBreaks) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    if (!isSpace(decodeAt(text, start, length), lineBreaks)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t previous = previousStart(text, end);
    std::size_t length = 0;
    if (!isSpace(decodeAt(text, previous, length), lineBreaks)) break;
    end = previous;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t lineStart = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const char32_t c = decodeAt(text, at, length);
    if (!isLineBreak(c)) {
      at += length;
      continue;
    }
    if (at > lineStart) lines.push_back(text.substr(lineStart, at - lineStart));
    at += length;
    if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
    lineStart = at;
  }
  if (text.size() > lineStart) lines.push_back(text.substr(lineStart));
  return lines;
}

bool whiteSpaceBefore(std::string_view text, std::size_t offset) {
  if (offset == 0) return false;
  const std::size_t start = previousStart(text, offset);
  std::size_t length = 0;
  return isSpace(decodeAt(text, start, length), true);
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  bool ascii = true;
  // In ASCII text each byte is its own character, apart from CR LF, which forms one grapheme
  // cluster; text with a CR therefore goes through ICU.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\r';
  if (ascii) {
    for (std::size_t i = 0; i <= text.size(); ++i) boundaries.push_back(i);
    return boundaries;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Built once per thread and reused; it is not shared between threads because it holds the text
  // and position of the scan in progress.
  thread_local std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (!characters || U_FAILURE(status)) {
    if (utext) utext_close(utext);
    for (std::size_t i = 0; i <= text.size(); ++i) boundaries.push_back(i);
    return boundaries;
  }
  characters->setText(utext, status);
  // Positions in a UTF-8 UText are byte offsets, so they need no conversion.
  for (std::int32_t at = characters->first(); at != icu::BreakIterator::DONE; at = characters->next()) {
    boundaries.push_back(static_cast<std::size_t>(at));
  }
  // The iterator keeps a clone of the text; the caller's buffer must outlive
  // neither, so detach it before closing.
  characters->setText(icu::UnicodeString());
  utext_close(utext);
  if (boundaries.empty() || boundaries.back() != text.size()) boundaries.push_back(text.size());
  return boundaries;
}

std::string expandingTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  // "~bob/x" has its slash at 4, so the user is the 3 characters "bob"; "~/x" gives an empty user,
  // which homeOf takes as the current one.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string home = homeOf(user);
  if (home.empty()) return path;
  return slash == std::string::npos ? home : home + path.substr(slash);
}

// Works on the text alone, without resolving symbolic links: "/a/./b//../c/" keeps a, drops b at
// "..", adds c and gives "/a/c".
std::string standardized(const std::string& absolutePath) {
  std::vector<std::string_view> parts;
  std::string_view rest = absolutePath;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (auto part : parts) (result += '/') += part;
  return result.empty() ? "/" : result;
}

std::string absolute(const std::string& path, const std::optional<std::string>& base) {
  if (path.starts_with('/')) return path;
  std::string directory = base ? *base : std::filesystem::current_path().string();
  // A relative base is taken from the current directory: with base "conf" in "/work", "../x"
  // becomes "/work/conf/../x" and then "/work/x".
  if (!directory.starts_with('/')) directory = std::filesystem::current_path().string() + "/" + directory;
  return standardized(directory + "/" + path);
}

bool isValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t count = byte < 0x80           ? 1
                        : (byte >> 5) == 0x6  ? 2
                        : (byte >> 4) == 0xe  ? 3
                        : (byte >> 3) == 0x1e ? 4
                                              : 0;
    if (count == 0 || i + count > text.size()) return false;
    char32_t value = count == 1 ? byte : byte & (0x7f >> count);
    for (std::size_t k = 1; k < count; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    // Indexed by count: the smallest value that needs that many bytes. C1 81 decodes to 0x41,
    // below 0x80, so this overlong form of "A" fails.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[count] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += count;
  }
  return true;
}

}  // namespace Compose::Text
