/*
 * Walks a host tree depth first and replays it as create and link calls on an EXT4 formatter.
 * copyTree makes one Copier, whose recursive copy looks at an entry with lstat, turns a further
 * name of a known inode into a link, and otherwise gathers times and extended attributes before
 * creating the entry. The Copier carries the reused read buffer and the table of first names
 * through the recursion, so hard links are matched within one copyTree call.
 */
#include "TreeCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Streams.h"

namespace ext4test {

namespace fs = std::filesystem;
using VantrelEXT4::Date;
using VantrelEXT4::FileTimestamps;
using VantrelEXT4::EXT4::Formatter;

namespace {

// directory_iterator gives no set order; sorting makes the sequence of formatter calls repeatable
// for the same tree.
std::vector<fs::path> sortedChildren(const fs::path& directory) {
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(directory)) children.push_back(entry.path());
  std::sort(children.begin(), children.end());
  return children;
}

struct Copier {
  explicit Copier(Formatter& formatter) : formatter(formatter) {}

  Formatter& formatter;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(128 * 1024);
  // The first image path of every multiply linked host inode.
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames;

  void copy(const fs::path& source, const std::string& destination) {
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0)
      throw std::system_error(errno, std::generic_category(), "lstat " + source.string());
    // On many file systems a directory's link count also covers its subdirectories, so directories
    // are left out here. For /a and /b on one inode, emplace keeps /a when /b arrives, and /b
    // becomes a link to /a.
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
      const auto [first, inserted] = firstNames.emplace(std::pair(status.st_dev, status.st_ino), destination);
      if (!inserted) {
        formatter.link(destination, first->second);
        return;
      }
    }
    const FileTimestamps times(dateOf(status.st_atim), dateOf(status.st_mtim), dateOf(status.st_mtim));
    const auto mode = static_cast<std::uint16_t>(status.st_mode);
    const auto xattrs = xattrsOf(source);
    const std::optional<Formatter::Xattrs> givenXattrs =
        xattrs.empty() ? std::nullopt : std::optional<Formatter::Xattrs>(xattrs);
    if (S_ISDIR(status.st_mode)) {
      formatter.create(destination, std::nullopt, mode, times, nullptr, status.st_uid, status.st_gid,
                       givenXattrs);
      // The directory was created above, so its children find their parent. The root case turns
      // "/" and "etc" into "/etc" rather than "//etc".
      for (const auto& child : sortedChildren(source))
        copy(child, destination == "/" ? "/" + child.filename().string()
                                       : destination + "/" + child.filename().string());
    } else if (S_ISLNK(status.st_mode)) {
      const auto target = fs::read_symlink(source);
      formatter.create(destination, VantrelEXT4::FilePath(target.string()), mode, times, nullptr,
                       status.st_uid, status.st_gid, givenXattrs);
    } else if (S_ISREG(status.st_mode)) {
      FileStream stream(source);
      formatter.create(destination, std::nullopt, mode, times, &stream, status.st_uid, status.st_gid,
                       givenXattrs, false, std::span(buffer));
    } else {
      throw std::runtime_error("cannot copy " + source.string() + ": not a directory, file or symbolic link");
    }
  }
};

}  // namespace

Date dateOf(const timespec& time) {
  return Date::fromUnixSeconds(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

Formatter::Xattrs xattrsOf(const fs::path& path) {
  Formatter::Xattrs xattrs;
  // A failed size query gives -1, which max turns into 0 so that the cast cannot produce a huge
  // length; a failure of the second call is what throws.
  std::string names(static_cast<std::size_t>(std::max<ssize_t>(::llistxattr(path.c_str(), nullptr, 0), 0)),
                    '\0');
  const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
  if (length < 0) throw std::system_error(errno, std::generic_category(), "llistxattr " + path.string());
  // Names come back to back, each ended by a zero byte: "user.a" and "user.b" fill 14 bytes, with
  // offsets 0, 7 and the stop at 14.
  for (ssize_t offset = 0; offset < length;) {
    const std::string name(names.data() + offset);
    offset += static_cast<ssize_t>(name.size()) + 1;
    std::vector<std::uint8_t> value(
        static_cast<std::size_t>(std::max<ssize_t>(::lgetxattr(path.c_str(), name.c_str(), nullptr, 0), 0)));
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (size < 0) throw std::system_error(errno, std::generic_category(), "lgetxattr " + path.string());
    // The value may have become shorter since its size was asked.
    value.resize(static_cast<std::size_t>(size));
    xattrs.emplace(name, std::move(value));
  }
  return xattrs;
}

void copyTree(Formatter& formatter, const fs::path& source, const std::string& destination) {
  Copier copier(formatter);
  copier.copy(source, destination);
}

}  // namespace ext4test
