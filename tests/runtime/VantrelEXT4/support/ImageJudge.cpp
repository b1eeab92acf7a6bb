/*
 * Runs e2fsprogs tools on an image and turns their exit status and output into test expectations,
 * and compares a mounted tree with its source. The comparison walks both trees together from the
 * top, recursing into names found on both sides, and carries a table of inode pairs along to check
 * hard links. Mismatches are reported as non-fatal expectations, so one run shows them all, while
 * failed system calls and mounts throw. The mount classes tie each mount to an object's lifetime,
 * so a path taken from one is useful only while that object lives.
 */
#include "ImageJudge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "TreeCopy.h"

namespace ext4test {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is described itself and a dangling one does not fail.
struct stat statOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  return status;
}

// Compares two regular files chunk by chunk; the first differing offset, or -1.
long long firstDifference(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  // The static buffers are allocated once and shared by all calls, so two comparisons must not run
  // at the same time.
  static std::vector<char> x(1 << 16);
  static std::vector<char> y(1 << 16);
  long long offset = 0;
  for (;;) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    const auto n = first.gcount();
    const auto m = second.gcount();
    const auto common = static_cast<std::size_t>(std::min(n, m));
    const auto mismatch =
        std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(common), y.begin());
    // A difference inside the part both reads returned wins over a difference in length. If the
    // first 65536 bytes match and the next chunk differs at index 4, the result is 65540.
    if (mismatch.first != x.begin() + static_cast<std::ptrdiff_t>(common))
      return offset + (mismatch.first - x.begin());
    // One file ended first, so the difference is at the shorter one's end: sizes 10 and 12 with
    // equal beginnings give 10.
    if (n != m) return offset + static_cast<long long>(common);
    if (n == 0) return -1;
    offset += n;
  }
}

std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// State of one walk over a pair of trees. The inode table is keyed without a device number, so the
// expected tree must lie on a single filesystem, and a new comparison needs a new object.
struct Comparison {
  std::size_t entries = 0;
  // Host inode of the expected tree to the image inode its first name has.
  std::map<ino_t, ino_t> inodes;

  void compare(const fs::path& expected, const fs::path& actual, const std::string& relative, bool top) {
    ++entries;
    // Both records are taken before this entry's contents or names are read, so those reads cannot
    // alter the access times compared here. A later hard link to a file already read has no such
    // protection, unless the filesystem leaves access times alone.
    const struct stat want = statOf(expected);
    const struct stat got = statOf(actual);
    SCOPED_TRACE("entry " + relative);
    EXPECT_EQ(got.st_mode, want.st_mode) << "mode";
    EXPECT_EQ(got.st_uid, want.st_uid) << "owner";
    EXPECT_EQ(got.st_gid, want.st_gid) << "group";
    // The image's root keeps its own times, attributes and "lost+found"; it
    // takes only the mode and owner of the tree's top.
    if (!top) {
      EXPECT_EQ(got.st_nlink, want.st_nlink) << "link count";
      EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec) << "modification time";
      EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec) << "modification time, nanoseconds";
      EXPECT_EQ(got.st_atim.tv_sec, want.st_atim.tv_sec) << "access time";
      EXPECT_EQ(got.st_atim.tv_nsec, want.st_atim.tv_nsec) << "access time, nanoseconds";
      EXPECT_EQ(xattrsOf(actual), xattrsOf(expected)) << "extended attributes";
    }
    if (!S_ISDIR(want.st_mode)) {
      // The first name of a file records the pair and passes; each later name with the same
      // expected inode must lead to the recorded image inode. Directories are left out because
      // they have no hard links.
      const auto [known, inserted] = inodes.emplace(want.st_ino, got.st_ino);
      if (!inserted) {
        EXPECT_EQ(got.st_ino, known->second) << "hard link shares the inode of its first name";
      }
    }
    if (S_ISREG(want.st_mode)) {
      EXPECT_EQ(got.st_size, want.st_size) << "size";
      EXPECT_EQ(firstDifference(expected, actual), -1) << "contents differ from this offset on";
    } else if (S_ISLNK(want.st_mode)) {
      EXPECT_EQ(fs::read_symlink(actual), fs::read_symlink(expected)) << "symbolic link target";
    } else if (S_ISDIR(want.st_mode)) {
      const auto wanted = namesIn(expected);
      auto found = namesIn(actual);
      // Dropped only when the source has none, so a "lost+found" made by the test is still
      // compared.
      if (top && !wanted.contains("lost+found")) found.erase("lost+found");
      EXPECT_EQ(found, wanted) << "directory entries";
      for (const auto& name : wanted) {
        // A missing name has already been reported by the set comparison, and descending into it
        // would make lstat throw and end the walk.
        if (found.contains(name))
          compare(expected / name, actual / name, relative == "/" ? "/" + name : relative + "/" + name,
                  false);
      }
    }
  }
};

}  // namespace

testsupport::CommandResult checkImage(const fs::path& image) {
  return testsupport::runCommand({"e2fsck", "-fn", image.string()});
}

void expectCleanImage(const fs::path& image) {
  const auto result = checkImage(image);
  EXPECT_EQ(result.exitStatus, 0) << "e2fsck -fn " << image << ":\n"
                                  << result.standardOutput << result.standardError;
}

std::map<std::string, std::string> superblockSummary(const fs::path& image) {
  const auto result = testsupport::runCommand({"dumpe2fs", "-h", image.string()});
  if (result.exitStatus != 0) throw std::runtime_error("dumpe2fs -h failed: " + result.standardError);
  std::map<std::string, std::string> fields;
  std::istringstream lines(result.standardOutput);
  // Splits at the first colon only, so values such as times keep theirs. "Block count:   8192"
  // gives "Block count" and "8192"; a repeated key keeps its last value.
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// When mounting fails the constructor throws, so the destructor does not run and nothing already
// mounted at the target is detached.
Mount::Mount(const std::string& source, const fs::path& target, const std::string& type,
             const std::string& options)
    : target_(target) {
  const auto result = testsupport::runCommand({"mount", "-t", type, "-o", options, source, target.string()});
  if (result.exitStatus != 0)
    throw std::runtime_error("mount " + source + " failed: " + result.standardError);
}

Mount::~Mount() {
  // A lazy unmount cannot fail on a busy mount; the loop device detaches with it.
  ::umount2(target_.c_str(), MNT_DETACH);
}

// The directory member is declared before the mount, so it exists when the mount is made and is
// removed only after the unmount. "noload" keeps the kernel from replaying the journal, so the
// tree shows the image as written.
MountedImage::MountedImage(const fs::path& image)
    : mount_(image.string(), directory_.path(), "ext4", "ro,loop,noload") {}

// Without root this is a plain temporary directory, and reading its files may then change their
// access times.
SourceDirectory::SourceDirectory() {
  if (testsupport::isRoot()) mount_.emplace("tmpfs", directory_.path(), "tmpfs", "noatime,mode=0755");
}

// The count includes the top itself: a tree of one directory holding two files gives 4, and an
// empty tree gives 1.
std::size_t expectSameTree(const fs::path& expected, const fs::path& actual) {
  Comparison comparison;
  comparison.compare(expected, actual, "/", true);
  return comparison.entries;
}

}  // namespace ext4test
