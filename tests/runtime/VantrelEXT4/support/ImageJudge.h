// Judges images with outside tools: e2fsck and dumpe2fs from e2fsprogs, and
// the kernel itself through a read-only loop mount whose tree is compared,
// entry by entry, with the tree the image was made from.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "TestSupport.h"

namespace ext4test {

// `e2fsck -fn`: a forced check that changes nothing.
testsupport::CommandResult checkImage(const std::filesystem::path& image);
// Expects e2fsck to find nothing to fix, showing its report otherwise.
void expectCleanImage(const std::filesystem::path& image);

// The superblock summary of `dumpe2fs -h`, keyed by the text before each colon.
std::map<std::string, std::string> superblockSummary(const std::filesystem::path& image);

// A mount that is undone when the value goes away. Needs root.
class Mount {
 public:
  Mount(const std::string& source, const std::filesystem::path& target, const std::string& type,
        const std::string& options);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::filesystem::path& path() const { return target_; }

 private:
  std::filesystem::path target_;
};

// The image mounted read-only by the kernel through a loop device.
class MountedImage {
 public:
  explicit MountedImage(const std::filesystem::path& image);
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  testsupport::TemporaryDirectory directory_;
  Mount mount_;
};

// A directory to build source trees in. As root it is a tmpfs mounted with
// noatime, so that reading the tree (into an image, or to compare it) leaves
// the access times the test set alone.
class SourceDirectory {
 public:
  SourceDirectory();
  const std::filesystem::path& path() const { return directory_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path() / child; }

 private:
  testsupport::TemporaryDirectory directory_;
  std::optional<Mount> mount_;
};

// Expects `actual` to hold exactly the entries of `expected` (besides a
// "lost+found" directory at its top), each with the same type, permissions,
// owner, link count, access and modification times to the nanosecond,
// contents, symbolic-link target and extended attributes, and the names of
// each hard-linked file to share one inode. Returns how many entries it compared.
std::size_t expectSameTree(const std::filesystem::path& expected, const std::filesystem::path& actual);

}  // namespace ext4test
