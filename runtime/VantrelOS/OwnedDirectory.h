// A work directory that belongs to a live operation: its owner holds an
// exclusive lock (flock) on the directory for as long as it exists, and
// removes it with everything in it when done. A process that is killed drops
// its locks, so the directories of its unfinished work are those of a work
// area whose lock nobody holds; they can be found and removed at any time
// without touching live work, from any process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

class OwnedDirectory {
 public:
  // Creates `parent`/`name` (mode 0700, the parent as needed) and locks it;
  // std::system_error when it exists already or cannot be made.
  OwnedDirectory(const std::filesystem::path& parent, const std::string& name);
  // Removes the directory, when it is still at its path, and then unlocks it.
  ~OwnedDirectory();
  OwnedDirectory(OwnedDirectory&&) noexcept = default;
  OwnedDirectory& operator=(OwnedDirectory&&) noexcept = delete;
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The entries of `parent` no live owner holds (anything but a directory
  // counts as such); none when `parent` does not exist.
  static std::vector<std::filesystem::path> abandonedEntries(const std::filesystem::path& parent);
  // Removes those entries; returns how many went.
  static std::size_t removeAbandoned(const std::filesystem::path& parent);

 private:
  std::filesystem::path path_;
  UniqueDescriptor lock_;
};

}  // namespace VantrelOS
