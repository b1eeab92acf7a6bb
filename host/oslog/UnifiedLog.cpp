/*
 * Keeps the log as lines of JSON in files shared by the processes that write it. append stamps an
 * entry, formats it and adds it to the current file, then has that file renamed to the older
 * generation once it has grown too large. readSince and Follower go the other way: readFrom
 * fetches whole lines, and parseLines and parseLine turn them back into entries. Writers and
 * readers share no memory, so a reader learns of a rotation from inode numbers, while a lock file
 * keeps writers from rotating at once.
 */
#include "oslog/UnifiedLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "VantrelOS/UniqueDescriptor.h"
#include "xpc/RuntimeDirectory.h"

namespace oslog {

namespace {

using Json = nlohmann::json;
using std::chrono::microseconds;
using std::chrono::system_clock;

// Indexed by the value of EntryType, and parseLine turns a position back into the type, so the
// order must be that of the enum. The names are also stored in each line: renaming one makes older
// lines unreadable.
constexpr std::array typeNames{std::string_view("Debug"), std::string_view("Info"),
                               std::string_view("Default"), std::string_view("Error"),
                               std::string_view("Fault")};

// What one reader takes of a file: a store that grew beyond this is read
// from its last part only.
constexpr std::uintmax_t maxReadSize = 2 * rotationSize;

std::filesystem::path currentFile(const std::filesystem::path& directory) {
  return directory / "system.log";
}

std::filesystem::path olderFile(const std::filesystem::path& directory) {
  return directory / "system.log.1";
}

// Under the store's lock, so that two writers never both rotate.
void rotateIfLarge(const std::filesystem::path& directory) {
  // The lock has a file of its own because the log file is renamed: a lock on the log would move
  // away with it, and the next writer would lock a different file.
  const auto lockPath = directory / "lock";
  VantrelOS::UniqueDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return;
  struct stat status {};
  // The size is taken again by path, now under the lock. If two writers both saw the file too
  // large, the first renames it, and the second finds a small new file or none here. Without this
  // second look it would rename the new file over the generation just saved.
  const auto current = currentFile(directory);
  if (::stat(current.c_str(), &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > rotationSize)
    ::rename(current.c_str(), olderFile(directory).c_str());
}

// The complete lines of the file from `offset` on (at most the last
// `maxReadSize` bytes), and the offset after the last complete line.
std::string readFrom(int fd, std::uintmax_t& offset) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {};
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  if (size < offset) offset = 0;  // the file was made anew
  // With offset 0 and a size of 20 MiB, reading starts at 4 MiB. That may be the middle of a line;
  // the fragment is no JSON object, so parseLine turns it away. The check above keeps the
  // subtraction from wrapping below zero.
  if (size - offset > maxReadSize) offset = size - maxReadSize;
  std::string bytes(size - offset, '\0');
  std::size_t done = 0;
  // pread may return less than asked, so it is repeated until the buffer is full. An error or an
  // early end of file stops the loop, and the resize drops the part that was not filled.
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  // An unfinished last line is left for the next call. If "abc\nde" is read at offset 100, "abc\n"
  // is returned and the offset becomes 104, so "de" is read again with whatever follows it.
  const auto lastLineEnd = bytes.rfind('\n');
  if (lastLineEnd == std::string::npos) return {};
  bytes.resize(lastLineEnd + 1);
  offset += bytes.size();
  return bytes;
}

void parseLines(std::string_view text, std::vector<Entry>& entries) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto entry = parseLine(text.substr(0, end))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string processName() {
  const char* name = program_invocation_short_name;
  return name ? name : "";
}

}  // namespace

std::string_view name(EntryType type) {
  return typeNames[static_cast<std::size_t>(type)];
}

std::filesystem::path storeDirectory(bool create) {
  // Without `create` the path is returned even if the directory does not exist; the readers then
  // fail to open their files and report no entries. EEXIST counts as success, since another
  // process may have made the directory first.
  const auto directory = xpc::runtimeDirectory(create) / "log";
  if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot make " + directory.string());
  return directory;
}

// The compact dump escapes control characters, so a message with a line break still takes one line
// and the newline added at the end is the sole separator.
std::string formatLine(const Entry& entry) {
  Json json;
  json["time"] = std::chrono::duration_cast<microseconds>(entry.time.time_since_epoch()).count();
  json["pid"] = entry.pid;
  json["process"] = entry.process;
  json["type"] = name(entry.type);
  json["subsystem"] = entry.subsystem;
  json["category"] = entry.category;
  json["message"] = entry.message;
  // Text that is no valid UTF-8 is kept with the bad bytes replaced.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<Entry> parseLine(std::string_view line) {
  // The last argument turns parse exceptions off: bad text gives a discarded value, which is no
  // object. A missing key or a wrong type throws below instead and ends in the same empty result.
  const Json json = Json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    Entry entry;
    entry.time = system_clock::time_point(microseconds(json.at("time").get<std::int64_t>()));
    entry.pid = json.at("pid").get<pid_t>();
    entry.process = json.at("process").get<std::string>();
    const auto type = std::find(typeNames.begin(), typeNames.end(), json.at("type").get<std::string>());
    if (type == typeNames.end()) return std::nullopt;
    entry.type = static_cast<EntryType>(type - typeNames.begin());
    entry.subsystem = json.at("subsystem").get<std::string>();
    entry.category = json.at("category").get<std::string>();
    entry.message = json.at("message").get<std::string>();
    return entry;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void append(EntryType type, std::string_view subsystem, std::string_view category, std::string_view message) {
  try {
    const auto directory = storeDirectory(true);
    const Entry entry{system_clock::now(),   ::getpid(),          processName(), type, std::string(subsystem),
                      std::string(category), std::string(message)};
    const std::string line = formatLine(entry);
    const auto path = currentFile(directory);
    VantrelOS::UniqueDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return;
    ssize_t written;
    // Repeated just when a signal interrupted the call before it wrote anything. The size check
    // after it costs no lock; rotateIfLarge makes the real decision.
    do written = ::write(fd.get(), line.data(), line.size());
    while (written < 0 && errno == EINTR);
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > rotationSize)
      rotateIfLarge(directory);
  } catch (...) {
  }
}

std::vector<Entry> readSince(system_clock::time_point since) {
  std::vector<Entry> entries;
  std::filesystem::path directory;
  try {
    directory = storeDirectory(false);
  } catch (const std::exception&) {
    return entries;
  }
  // The older generation is read first, so that the stable sort leaves entries with equal times in
  // the order they were written. Sorting is needed because a process stamps its entry before
  // writing it, and another one may write in between.
  for (const auto& path : {olderFile(directory), currentFile(directory)}) {
    VantrelOS::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    std::uintmax_t offset = 0;
    parseLines(readFrom(fd.get(), offset), entries);
  }
  std::erase_if(entries, [since](const Entry& entry) { return entry.time < since; });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });
  return entries;
}

Follower::Follower() {
  try {
    const auto directory = storeDirectory(false);
    struct stat status {};
    // What is already stored is skipped by starting at the file's size. The older generation's
    // inode is noted so that poll can tell a file that was there from the start from one rotated
    // later.
    if (::stat(currentFile(directory).c_str(), &status) == 0) {
      inode_ = status.st_ino;
      offset_ = static_cast<std::uintmax_t>(status.st_size);
    }
    if (::stat(olderFile(directory).c_str(), &status) == 0) olderAtStart_ = status.st_ino;
  } catch (const std::exception&) {
  }
}

std::vector<Entry> Follower::poll() {
  std::vector<Entry> entries;
  std::filesystem::path directory;
  try {
    directory = storeDirectory(false);
  } catch (const std::exception&) {
    return entries;
  }
  VantrelOS::UniqueDescriptor current(
      ::open(currentFile(directory).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  // Right after a rotation there may be no current file yet. The state is left alone, so the next
  // poll still finds the rest of the old file.
  if (!current.valid() || ::fstat(current.get(), &status) != 0) return entries;
  if (status.st_ino != inode_) {
    // Rotated: the rest of the file read so far, or the whole of one made
    // since the start, is now the older generation.
    VantrelOS::UniqueDescriptor older(
        ::open(olderFile(directory).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat olderStatus {};
    // Say inode 7 was read up to offset 5000 and the current file is now inode 9. If the older
    // file is inode 7, it is read from 5000 on, before inode 9 is read from 0. If the older file
    // is neither the one being followed nor new since the start, it is passed over.
    if (older.valid() && ::fstat(older.get(), &olderStatus) == 0) {
      if (inode_ != 0 && olderStatus.st_ino == inode_)
        parseLines(readFrom(older.get(), offset_), entries);
      else if (inode_ == 0 && olderStatus.st_ino != olderAtStart_)
        parseLines(readFrom(older.get(), offset_ = 0), entries);
    }
    inode_ = status.st_ino;
    offset_ = 0;
  }
  parseLines(readFrom(current.get(), offset_), entries);
  return entries;
}

}  // namespace oslog
