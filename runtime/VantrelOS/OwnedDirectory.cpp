#include "VantrelOS/OwnedDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "VantrelOS/Syscall.h"

namespace VantrelOS {

namespace fs = std::filesystem;

namespace {

UniqueDescriptor openDirectory(const fs::path& path) {
  return UniqueDescriptor(Syscall::retrying(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

bool lock(const UniqueDescriptor& directory, int operation) {
  return Syscall::retrying([&] { return ::flock(directory.get(), operation); }) == 0;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

OwnedDirectory::OwnedDirectory(const fs::path& parent, const std::string& name) : path_(parent / name) {
  fs::create_directories(parent);
  for (;;) {
    if (::mkdir(path_.c_str(), 0700) != 0) fail("cannot create", path_);
    lock_ = openDirectory(path_);
    if (!lock_.valid() || !lock(lock_, LOCK_EX)) fail("cannot lock", path_);
    // A sweep that found the directory before it was locked removed it;
    // the lock then holds a directory that is gone.
    struct stat status {};
    if (::fstat(lock_.get(), &status) != 0) fail("cannot examine", path_);
    if (status.st_nlink > 0) return;
    lock_.reset();
  }
}

OwnedDirectory::~OwnedDirectory() {
  if (!lock_.valid()) return;  // moved from
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<fs::path> OwnedDirectory::abandonedEntries(const fs::path& parent) {
  std::vector<fs::path> abandoned;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(parent, error)) {
    const UniqueDescriptor directory = openDirectory(entry.path());
    // A shared lock is free only while nobody owns the directory, and
    // taking it for a moment keeps no owner out for long.
    if (!directory.valid() || lock(directory, LOCK_SH | LOCK_NB)) abandoned.push_back(entry.path());
  }
  return abandoned;
}

std::size_t OwnedDirectory::removeAbandoned(const fs::path& parent) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(parent, error)) entries.push_back(entry.path());
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const UniqueDescriptor directory = openDirectory(entry);
    // Held while removing, so that an owner locking it meanwhile sees it gone.
    if (directory.valid() && !lock(directory, LOCK_EX | LOCK_NB)) continue;
    std::error_code ignored;
    if (fs::remove_all(entry, ignored) > 0) ++removed;
  }
  return removed;
}

}  // namespace VantrelOS
