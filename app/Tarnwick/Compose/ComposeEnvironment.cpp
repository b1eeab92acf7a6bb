/*
 * Reads a .env file and merges it with the process environment. The text is loaded whole or not at
 * all, parsed line by line with variables substituted as it goes, and finally overlaid by the
 * process environment, which wins for every name both define. Warnings from substitution travel
 * along with the values.
 */
#include <fcntl.h>
#include <unistd.h>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeReader.h"
#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

namespace {

// Closes the descriptor on each return path of the reader. Copying is deleted so that no
// descriptor is closed twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A file that is missing, unreadable, too large or not valid UTF-8 gives nullopt in each case, so
// callers cannot tell these apart.
std::optional<std::string> readTextFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    // Tested before appending, so the text never outgrows the maximum; a file of exactly that size
    // is accepted.
    if (text.size() + static_cast<std::size_t>(count) > maximumFileSize) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (!Text::isValidUTF8(text)) return std::nullopt;
  return text;
}

// The result holds only names set in the text, and a later line for the same name replaces the
// earlier value.
DotEnvResult parseDotEnv(std::string_view text, const Environment& processEnvironment,
                         const Environment& fallback) {
  DotEnvResult result;
  std::set<std::string> warned;
  // What a value is substituted from: the fallback, overlaid by the lines
  // read so far, overlaid by the process environment.
  Environment lookup = fallback;
  for (const auto& [name, value] : processEnvironment) lookup[name] = value;

  for (std::string_view line : Text::nonEmptyLines(text)) {
    line = Text::trimmed(line, true);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key(Text::trimmed(line.substr(0, equals), false));
    if (key.empty()) continue;
    const std::string_view raw = Text::trimmed(line.substr(equals + 1), true);

    std::string value;
    bool literal = false;
    if (!raw.empty() && (raw[0] == '\'' || raw[0] == '"')) {
      // The first matching quote ends the value and the rest of the line is ignored: "a b"
      // followed by a comment gives a b. Without a closing quote the raw text is kept, opening
      // quote included.
      const std::size_t closing = raw.find(raw[0], 1);
      if (closing != std::string_view::npos) {
        value = raw.substr(1, closing - 1);
        literal = raw[0] == '\'';
      } else {
        value = raw;
      }
    } else {
      const std::size_t hash = raw.find('#');
      // A hash starts a comment only after white space: a#b stays whole, while "a #b" becomes a.
      if (hash != std::string_view::npos && hash > 0 && Text::whiteSpaceBefore(raw, hash)) {
        value = Text::trimmed(raw.substr(0, hash), false);
      } else {
        value = raw;
      }
    }
    if (!literal) value = substitute(value, lookup, warned, result.warnings);
    // The process's value stays in the lookup. With A=1 in the process and A=2 in the file, a
    // later line that refers to A sees 1, although the result records 2 for A.
    if (!processEnvironment.contains(key)) lookup[key] = value;
    result.values[key] = std::move(value);
  }
  return result;
}

EnvironmentResult effectiveEnvironment(const std::string& composeDir,
                                       const std::optional<std::string>& envFile,
                                       const Environment& processEnvironment) {
  const std::string path = envFile ? *envFile : composeDir + "/.env";
  const auto text = readTextFile(path);
  if (!text) {
    // Only a file that was asked for by name has to be readable. Without the default .env the
    // process environment is used alone.
    if (envFile) throw Error::envFileNotFound(*envFile);
    return {processEnvironment, {}};
  }
  DotEnvResult parsed = parseDotEnv(*text, processEnvironment, {});
  for (const auto& [name, value] : processEnvironment) parsed.values[name] = value;
  return {std::move(parsed.values), std::move(parsed.warnings)};
}

}  // namespace Compose
