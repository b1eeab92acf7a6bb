// Temporary directories whose place matters: in a given folder, with a path
// short enough for socket addresses, or outside /tmp.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A temporary directory in `base` whose name begins with the prefix; it is
// removed with everything in it.
class TemporaryDirectoryIn {
 public:
  TemporaryDirectoryIn(const std::filesystem::path& base, const std::string& namePrefix);
  ~TemporaryDirectoryIn();
  TemporaryDirectoryIn(const TemporaryDirectoryIn&) = delete;
  TemporaryDirectoryIn& operator=(const TemporaryDirectoryIn&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// A temporary directory with a path as short as can be: a Unix socket
// address holds 108 bytes at most, and a platform's runtime folder holds
// sockets named after container ids of 36 characters.
class ShortTemporaryDirectory : public TemporaryDirectoryIn {
 public:
  ShortTemporaryDirectory();
};

// A temporary directory outside /tmp, where build contexts are refused (the
// platform's file sync does not reach there): beside the test, else in
// /var/tmp or /dev/shm.
class TemporaryDirectoryOutsideTmp : public TemporaryDirectoryIn {
 public:
  TemporaryDirectoryOutsideTmp();
};

}  // namespace testsupport
