/*
 * Builds a container's environment as "name=value" entries from the image, env files and
 * command-line values. allEnv() joins the three in that order, with envFile() and env() turning
 * their sources into entries, and then merges by name so that later sources win. A bare name in a
 * file or on the command line takes its value from this process's environment and is left out when
 * it is not set there. envFile() loads the whole file, checks it as UTF-8 and splits it into lines
 * before it looks at an entry.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

using detail::invalidArgument;

namespace {

// Env files are small; anything larger is surely not one (a device, a
// disk image) and is refused instead of read into memory.
constexpr std::size_t maximumEnvFileSize = 16 * 1024 * 1024;

std::string readEnvFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The stream may leave errno at 0; ENOENT then stands in, so that the exception carries an error
  // code.
  if (!file) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path);
  std::string content;
  char buffer[65536];
  // The last read usually comes up short and puts the stream in a failed state; testing gcount()
  // as well keeps those final bytes.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Checked after each chunk, so even an endless source is cut off with at most one 64 KiB
    // buffer held beyond the limit.
    if (content.size() > maximumEnvFileSize) throw std::system_error(EFBIG, std::generic_category(), path);
  }
  if (file.bad()) throw std::system_error(EIO, std::generic_category(), path);
  return content;
}

// One code point of valid UTF-8 text.
struct CodePoint {
  UChar32 value;
  // Byte offsets into the text, with end exclusive.
  std::size_t begin;
  std::size_t end;
};

// The code points of the text; none when it is not valid UTF-8.
std::optional<std::vector<CodePoint>> codePoints(const std::string& text) {
  std::vector<CodePoint> result;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The size limit in readEnvFile() keeps this cast in range: 16 MiB is far below the int32_t
  // maximum.
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t begin = offset;
    UChar32 c = 0;
    // U8_NEXT moves offset past the sequence and sets c below 0 when it is malformed, so begin has
    // to be saved before it.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return std::nullopt;
    result.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(offset)});
  }
  return result;
}

// Carriage return and line feed count separately, so a CRLF ending adds an empty line, which
// envFile() skips.
bool isLineBreak(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The lines of the text, split at every line break; leading white space
// (of any kind Unicode names) removed from each.
std::vector<std::string> linesWithoutLeadingSpace(const std::string& text,
                                                  const std::vector<CodePoint>& points) {
  std::vector<std::string> lines;
  std::size_t index = 0;
  // The index may equal points.size(), so text that ends in a line break yields one more, empty
  // line: "A=1" and a line feed give "A=1" and an empty string.
  while (index <= points.size()) {
    // Line breaks are white space too and must stop this loop, or a blank line would run on into
    // the next one.
    while (index < points.size() && !isLineBreak(points[index].value) && u_isUWhiteSpace(points[index].value))
      ++index;
    const std::size_t begin = index < points.size() ? points[index].begin : text.size();
    while (index < points.size() && !isLineBreak(points[index].value)) ++index;
    const std::size_t end = index < points.size() ? points[index].begin : text.size();
    lines.push_back(text.substr(begin, end - begin));
    ++index;
  }
  return lines;
}

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// For the lines "# note", "A=b=c" and "HOME", the first is skipped, A gets "b=c" because the first
// "=" separates, and HOME is looked up in this process. The entries keep the order of the file,
// repeats included; allEnv() merges them.
std::vector<std::string> Parser::envFile(const std::string& path) {
  std::string content;
  try {
    content = readEnvFile(path);
  } catch (const std::exception&) {
    // A failure to open or read becomes an invalid-argument error, with the first exception kept
    // as its cause.
    throw VantrelError(VantrelError::Code::invalidArgument, "failed to read envfile at " + path,
                       std::current_exception());
  }
  const std::optional<std::vector<CodePoint>> points = codePoints(content);
  if (!points) throw invalidArgument("env file " + path + " contains invalid utf8 bytes");

  std::vector<std::string> entries;
  for (const std::string& line : linesWithoutLeadingSpace(content, *points)) {
    if (line.empty() || line.front() == '#') continue;
    // Without "=" this is npos, and the substr() below then takes the whole line as the key.
    const std::size_t equals = line.find('=');
    std::string_view key = std::string_view(line).substr(0, equals);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    if (key.empty()) throw invalidArgument("no variable name on line '" + line + "'");
    // White space before the "=" counts as part of the name, so "A =1" is refused.
    if (key.find_first_of(" \t") != std::string_view::npos)
      throw invalidArgument("variable '" + std::string(key) + "' contains whitespaces");
    if (equals != std::string::npos) {
      entries.push_back(std::string(key) + "=" + line.substr(equals + 1));
    } else if (std::optional<std::string> inherited = processEnvironment(std::string(key))) {
      entries.push_back(std::string(key) + "=" + *inherited);
    }
  }
  return entries;
}

std::vector<std::string> Parser::env(const std::vector<std::string>& envList) {
  std::vector<std::string> entries;
  for (const std::string& entry : envList) {
    if (entry.find('=') != std::string::npos) {
      entries.push_back(entry);
    } else if (std::optional<std::string> inherited = processEnvironment(entry)) {
      entries.push_back(entry + "=" + *inherited);
    }
  }
  return entries;
}

std::vector<std::string> Parser::allEnv(const std::vector<std::string>& imageEnvs,
                                        const std::vector<std::string>& envFiles,
                                        const std::vector<std::string>& envs) {
  std::vector<std::string> collected;
  // A bare name from the image is dropped rather than looked up, so an image entry does not pick
  // up a value from this process.
  for (const std::string& entry : imageEnvs)
    if (entry.find('=') != std::string::npos) collected.push_back(entry);
  for (const std::string& path : envFiles) {
    std::vector<std::string> fromFile = envFile(path);
    collected.insert(collected.end(), fromFile.begin(), fromFile.end());
  }
  std::vector<std::string> fromValues = env(envs);
  collected.insert(collected.end(), fromValues.begin(), fromValues.end());

  // One entry per name, a later one replacing the earlier in its place.
  std::vector<std::string> result;
  // The index in result of each name seen so far. With A=1 and B=2 from the image and A=3 typed, A
  // is found at index 0 and the result is A=3, B=2.
  std::map<std::string, std::size_t> positions;
  for (std::string& entry : collected) {
    const std::vector<std::string_view> pieces = detail::split(entry, '=', 1);
    const std::string name = pieces.empty() ? entry : std::string(pieces.front());
    if (auto found = positions.find(name); found != positions.end()) {
      result[found->second] = std::move(entry);
    } else {
      positions.emplace(name, result.size());
      result.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace ContainerAPIClient
