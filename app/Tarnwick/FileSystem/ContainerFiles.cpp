/*
 * Lists, deletes and copies files in a container, either by running small shell scripts there or
 * through the platform's copy operations. A listing first tries a stat script that yields type,
 * size, time and name, and turns to plain ls when that gives nothing usable. Either output is
 * parsed into FileEntry values and sorted before it is returned. The listing scripts report a
 * directory they cannot enter with one reserved exit status, which becomes an error of its own. No
 * state is kept between calls.
 */
#include "Tarnwick/FileSystem/ContainerFiles.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "unicode/coll.h"
#include "unicode/locid.h"

namespace ContainerService {

namespace {

// The three patterns cover plain names, names with one leading dot, and longer names that start
// with two dots, so . and .. are not visited. A pattern that matches nothing stays as literal
// text, which the existence test drops; the -L test keeps links whose target is gone. The name
// comes last in the format because it may itself hold a bar.
const std::string statScript =
    "cd \"$1\" 2>/dev/null || exit 7\n"
    "for e in * .[!.]* ..?*; do\n"
    "  [ -e \"$e\" ] || [ -L \"$e\" ] || continue\n"
    "  stat -c '%F|%s|%Y|%n' \"$e\" 2>/dev/null && printf '\\0'\n"
    "done";
const std::string lsScript = "cd \"$1\" 2>/dev/null || exit 7; ls -1Ap";
// The -- ends rm's options, so a path that starts with a dash is still taken as a path. With -f, a
// path that does not exist counts as success.
const std::string deleteScript = "rm -rf -- \"$1\"";
constexpr int notADirectory = 7;

// After -c and the script, the shell takes the next word as $0 and the one after it as $1, so a
// filler word must stand before the path. No time-out is given, so the call waits until the script
// ends.
ExecResult runScript(const std::string& containerId, const std::string& script, const std::string& path) {
  return exec(containerId, {"/bin/sh", "-c", script, "narvo", path}, std::nullopt, false);
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string trimmed(const std::string& text) {
  static constexpr const char* blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// tolower is undefined for negative values, so each byte is taken as an unsigned char first.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The whole field must be a number that fits: "12" and "+12" give 12, while "", "++12", "12k" and
// an overflowing value give 0.
std::int64_t sizeOf(const std::string& field) {
  std::string_view digits(field);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  std::int64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return 0;
  return value;
}

std::optional<JSONCoding::Date> timeOf(const std::string& field) {
  double seconds = 0;
  const auto result = std::from_chars(field.data(), field.data() + field.size(), seconds);
  if (field.empty() || result.ec != std::errc() || result.ptr != field.data() + field.size())
    return std::nullopt;
  return JSONCoding::Date::fromUnixSeconds(seconds);
}

CLIError notAccessible(const std::string& path) {
  return CLIError("list " + path, "not a directory or not accessible");
}

}  // namespace

std::string FileEntry::path(const std::string& directory) const {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// A name may hold line feeds: each stat line is followed by a NUL, which no
// name holds, and the record is what lies before it (without stat's own line
// end). Text without NULs is read a line at a time.
static std::vector<std::string> statRecords(const std::string& text) {
  if (text.find('\0') == std::string::npos) return nonEmptyLines(text);
  std::vector<std::string> records;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    auto record = text.substr(start, end - start);
    // Just one line feed goes, so a name that itself ends in a line feed keeps it.
    if (!record.empty() && record.back() == '\n') record.pop_back();
    if (!record.empty()) records.push_back(std::move(record));
    start = end + 1;
  }
  return records;
}

std::vector<FileEntry> parseStat(const std::string& text) {
  std::vector<FileEntry> entries;
  for (const auto& line : statRecords(text)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at the first three bars only: "regular file|5|0|a|b" gives the kind, 5, 0 and the
    // name "a|b". A record with fewer bars is dropped.
    while (parts.size() < 3) {
      const auto bar = line.find('|', start);
      if (bar == std::string::npos) break;
      parts.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    if (parts.size() < 3) continue;
    FileEntry entry;
    entry.name = line.substr(start);
    if (entry.name == "." || entry.name == "..") continue;
    const auto kind = lower(parts[0]);
    entry.isDirectory = kind.find("directory") != std::string::npos;
    entry.isSymlink = kind.find("symbolic link") != std::string::npos;
    entry.size = sizeOf(parts[1]);
    entry.mtime = timeOf(parts[2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A trailing slash marks a directory and is cut from the name. Size stays 0 and the time unset, as
// this output carries neither.
std::vector<FileEntry> parseLs(const std::string& text) {
  std::vector<FileEntry> entries;
  for (auto line : nonEmptyLines(text)) {
    if (line == "./" || line == "../") continue;
    FileEntry entry;
    if (line.back() == '/') {
      entry.isDirectory = true;
      line.pop_back();
    }
    if (!line.empty() && line.back() == '@') {
      entry.isSymlink = true;
      line.pop_back();
    }
    entry.name = std::move(line);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<FileEntry> sortEntries(std::vector<FileEntry> entries) {
  UErrorCode status = U_ZERO_ERROR;
  // The C locale's collation orders by code point; the user's language, or
  // else the common root order, is what people expect.
  auto locale = icu::Locale::getDefault();
  if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  // Secondary strength ignores letter case but still tells accents apart.
  if (U_SUCCESS(status)) collator->setStrength(icu::Collator::SECONDARY);
  const auto ascending = [&](const std::string& a, const std::string& b) {
    if (!collator) return lower(a) < lower(b);
    UErrorCode compareStatus = U_ZERO_ERROR;
    return collator->compareUTF8(a, b, compareStatus) == UCOL_LESS;
  };
  // The stable sort keeps names that compare equal, such as readme and README, in their incoming
  // order.
  std::stable_sort(entries.begin(), entries.end(), [&](const FileEntry& a, const FileEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return ascending(a.name, b.name);
  });
  return entries;
}

std::vector<FileEntry> listDirectory(const std::string& containerId, const std::string& path) {
  const auto listed = runScript(containerId, statScript, path);
  if (listed.exitCode == notADirectory) throw notAccessible(path);
  // An empty directory prints nothing here, so it goes on to ls as well, whose empty answer
  // becomes an empty list. An image without stat takes the same way.
  if (listed.exitCode == 0 && !listed.stdout_.empty()) {
    auto entries = parseStat(listed.stdoutString());
    if (!entries.empty()) return sortEntries(std::move(entries));
  }
  const auto fallback = runScript(containerId, lsScript, path);
  if (fallback.exitCode == 0) return sortEntries(parseLs(fallback.stdoutString()));
  if (fallback.exitCode == notADirectory) throw notAccessible(path);
  const auto message = trimmed(fallback.stderr_);
  throw CLIError("list " + path, message.empty() ? "could not list directory (minimal image?)" : message);
}

void deletePath(const std::string& containerId, const std::string& path) {
  const auto deleted = runScript(containerId, deleteScript, path);
  if (deleted.exitCode == 0) return;
  const auto message = trimmed(deleted.stderr_);
  throw CLIError("delete " + path,
                 message.empty() ? "delete failed (exit " + std::to_string(deleted.exitCode) + ")" : message);
}

void downloadFile(const std::string& containerId, const std::string& containerPath,
                  const std::filesystem::path& destination) {
  try {
    ContainerAPIClient::ContainerClient().copyOut(containerId, containerPath, destination.string(), true);
  } catch (...) {
    throw CLIError::wrap("download " + containerPath, std::current_exception());
  }
}

void uploadFile(const std::string& containerId, const std::filesystem::path& hostURL,
                const std::string& directory) {
  const auto name = hostURL.filename().string();
  const auto destination = directory == "/" ? "/" + name : directory + "/" + name;
  try {
    ContainerAPIClient::ContainerClient().copyIn(containerId, hostURL.string(), destination, 0644, true);
  } catch (...) {
    throw CLIError::wrap("upload " + name, std::current_exception());
  }
}

}  // namespace ContainerService

// Mixes in the same fields that operator== compares, so equal entries hash alike; a field added to
// FileEntry may be left out here without breaking that rule. Whether a time is set is mixed in
// apart from its value.
std::size_t std::hash<ContainerService::FileEntry>::operator()(
    const ContainerService::FileEntry& entry) const noexcept {
  std::size_t seed = std::hash<std::string>()(entry.name);
  const auto mix = [&](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(entry.isDirectory);
  mix(entry.isSymlink);
  mix(std::hash<std::int64_t>()(entry.size));
  mix(entry.mtime.has_value());
  if (entry.mtime) mix(std::hash<double>()(entry.mtime->secondsSinceReferenceDate));
  return seed;
}
