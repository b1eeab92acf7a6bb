/*
 * Provides the text and process helpers for the host configuration files. Both splitters walk the
 * text by code point through codePointAt and copy out the bytes between separators, so the content
 * itself is never altered. splitLines and joinLines form a pair: callers edit the vector of lines
 * and write the joined text back with writeTextAtomically.
 */
#include "Services/ContainerAPIService/Client/DNSDomains/HostFiles.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/Command.h"

namespace ContainerAPIClient::detail {

namespace {

// The code point at `at` and where the next one starts; a malformed byte
// stands for itself, so no text is lost.
std::pair<UChar32, std::size_t> codePointAt(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto index = static_cast<std::int32_t>(at);
  UChar32 code = 0;
  // Advances the index past the sequence and yields a negative code for an ill-formed one, which
  // is why isLineBreak fails on it and splitWords tests for code >= 0.
  U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), code);
  return {code, static_cast<std::size_t>(index)};
}

bool isLineBreak(UChar32 code) {
  return (code >= 0x0A && code <= 0x0D) || code == 0x85 || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [code, next] = codePointAt(text, at);
    if (!isLineBreak(code)) {
      at = next;
      continue;
    }
    lines.emplace_back(text.substr(start, at - start));
    // CR LF is one line break.
    at = code == '\r' && next < text.size() && text[next] == '\n' ? next + 1 : next;
    start = at;
  }
  // Added even when empty, so the result has at least one element and "a\n" becomes "a" and "".
  // Code that inserts before the last line depends on this.
  lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  // Set while inside a word and empty between words, so a run of blanks ends a word just once: "
  // port  53" gives "port" and "53".
  std::optional<std::size_t> wordStart;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto [code, next] = codePointAt(line, at);
    const bool blank = code >= 0 && u_isUWhiteSpace(code);
    if (blank && wordStart) {
      words.emplace_back(line.substr(*wordStart, at - *wordStart));
      wordStart.reset();
    } else if (!blank && !wordStart) {
      wordStart = at;
    }
    at = next;
  }
  if (wordStart) words.emplace_back(line.substr(*wordStart));
  return words;
}

// Restores the text of splitLines exactly when its breaks were all LF; other breaks come back as
// LF. A final line feed appears only if the last element is empty.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

void writeTextAtomically(const std::filesystem::path& file, std::string_view text) {
  // A bare file name has an empty parent path, which is not a directory that could be created.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  VantrelOS::replaceFileAtomically(file, text);
}

std::int32_t runQuietly(const std::string& executable, const std::vector<std::string>& arguments) {
  // Without descriptors of its own the command's output goes to /dev/null.
  VantrelOS::Command command(executable, arguments, VantrelOS::Command::currentEnvironment());
  command.start();
  return command.wait();
}

}  // namespace ContainerAPIClient::detail
