// File status values and queries that describe a symbolic link itself rather
// than its target, plus small path predicates.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace VantrelOS {

struct TimeSpec {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;

  friend bool operator==(const TimeSpec&, const TimeSpec&) = default;
};

struct Stat {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::int64_t size = 0;
  std::int64_t blksize = 0;
  std::int64_t blocks = 0;
  TimeSpec atime;
  TimeSpec mtime;
  TimeSpec ctime;

  friend bool operator==(const Stat&, const Stat&) = default;
};

// The status of one path as lstat(2) reported it.
class FileInfo {
 public:
  FileInfo(std::string path, const struct stat& status) : path_(std::move(path)), status_(status) {}

  const std::string& path() const { return path_; }
  std::uint16_t mode() const { return static_cast<std::uint16_t>(status_.st_mode); }
  std::int64_t uid() const { return status_.st_uid; }
  std::int64_t gid() const { return status_.st_gid; }
  std::int64_t dev() const { return static_cast<std::int64_t>(status_.st_dev); }
  std::int64_t ino() const { return static_cast<std::int64_t>(status_.st_ino); }
  std::int64_t size() const { return status_.st_size; }

  bool isDirectory() const { return hasType(S_IFDIR); }
  bool isPipe() const { return hasType(S_IFIFO); }
  bool isSocket() const { return hasType(S_IFSOCK); }
  bool isLink() const { return hasType(S_IFLNK); }
  bool isRegularFile() const { return hasType(S_IFREG); }
  bool isBlock() const { return hasType(S_IFBLK); }
  bool isChar() const { return hasType(S_IFCHR); }

 private:
  bool hasType(mode_t type) const { return (status_.st_mode & S_IFMT) == type; }

  std::string path_;
  struct stat status_;
};

class File {
 public:
  File() = delete;

  class Error : public std::exception {
   public:
    explicit Error(std::int32_t errnoValue)
        : errno_(errnoValue), text_("errno " + std::to_string(errnoValue)) {}
    std::int32_t errnoValue() const { return errno_; }
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const Error& a, const Error& b) { return a.errno_ == b.errno_; }

   private:
    std::int32_t errno_;
    std::string text_;
  };

  // lstat(2) of the path; File::Error with the call's errno on failure.
  static FileInfo info(const std::string& path);
  static FileInfo info(const std::filesystem::path& path) { return info(path.string()); }
  static FileInfo info(const char* path) { return info(std::string(path)); }
};

// Whether the path is a directory, following links; false when it cannot be read.
bool isDirectory(const std::filesystem::path& path);
// Whether the path itself is a symbolic link; false when it cannot be read.
bool isSymlink(const std::filesystem::path& path);
// Resolves symbolic links in the path; where the host keeps "tmp", "var" and
// "etc" under "/private" (and so resolving may drop that prefix), a result in
// one of them is given under "/private" again.
std::filesystem::path resolvingSymlinksInPathWithPrivate(const std::filesystem::path& path);

}  // namespace VantrelOS

template <>
struct std::hash<VantrelOS::TimeSpec> {
  std::size_t operator()(const VantrelOS::TimeSpec& t) const noexcept {
    return std::hash<std::int64_t>{}(t.seconds) * 31 + std::hash<std::int32_t>{}(t.nanoseconds);
  }
};

template <>
struct std::hash<VantrelOS::Stat> {
  std::size_t operator()(const VantrelOS::Stat& s) const noexcept {
    std::size_t h = 0;
    auto mix = [&h](std::size_t v) { h = h * 31 + v; };
    for (std::uint64_t v :
         {s.dev, s.ino, std::uint64_t{s.mode}, s.nlink, std::uint64_t{s.uid}, std::uint64_t{s.gid}, s.rdev,
          std::uint64_t(s.size), std::uint64_t(s.blksize), std::uint64_t(s.blocks)})
      mix(std::hash<std::uint64_t>{}(v));
    for (const auto& t : {s.atime, s.mtime, s.ctime}) mix(std::hash<VantrelOS::TimeSpec>{}(t));
    return h;
  }
};
