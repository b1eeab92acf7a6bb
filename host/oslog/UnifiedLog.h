// The system log of the services: entries tagged with a subsystem and a
// category, kept per user in the runtime directory ("log/system.log", one
// JSON object a line, with one older generation "system.log.1"), written by
// the services' system-log handler and read back by the `log` tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oslog {

// The kinds of entries, from the most to the least detailed.
enum class EntryType { debug, info, defaultType, error, fault };

std::string_view name(EntryType type);  // "Debug", "Info", "Default", "Error", "Fault"

struct Entry {
  std::chrono::system_clock::time_point time;
  pid_t pid = 0;
  std::string process;
  EntryType type = EntryType::defaultType;
  std::string subsystem;
  std::string category;
  std::string message;
};

// The directory of the store; made (mode 0700) when `create` is set.
std::filesystem::path storeDirectory(bool create);

// The size above which the current file becomes the older generation.
inline constexpr std::uintmax_t rotationSize = 8 * 1024 * 1024;

// Adds an entry stamped with the current time and this process; never
// throws (a log that cannot be written loses the entry). Each entry goes
// out in one write, so entries of several processes never mix.
void append(EntryType type, std::string_view subsystem, std::string_view category, std::string_view message);

// One line of the store, or nothing for a line that is no entry.
std::optional<Entry> parseLine(std::string_view line);
std::string formatLine(const Entry& entry);

// The entries of both generations made at or after `since`, oldest first.
// Lines that are no entry are passed over.
std::vector<Entry> readSince(std::chrono::system_clock::time_point since);

// Reads the entries added to the store after it was made, across a
// rotation between two polls.
class Follower {
 public:
  // Starts at the current end of the store.
  Follower();
  // The entries added since the last call; empty when there are none.
  std::vector<Entry> poll();

 private:
  std::uintmax_t offset_ = 0;
  ino_t inode_ = 0;  // of the current file read so far; 0 when there was none
  ino_t olderAtStart_ = 0;
};

}  // namespace oslog
