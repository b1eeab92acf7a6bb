/*
 * Exercises file copying and whole-file replacement on real files inside a temporary directory
 * made by each test. The copy tests look at what a plain byte comparison would miss: holes,
 * permissions, link text and the refusal to touch an existing target. The replacement test looks
 * at the directory afterwards as well as at the file. Failures are expected as filesystem_error,
 * with the error code checked for copies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ContainerResource/FileOperations.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ContainerResource::copyItem;

// st_blocks counts units of 512 bytes whatever the block size of the file system, so this gives
// the space really used, whereas the file size includes holes.
std::uint64_t allocatedBytes(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

TEST(CopyItem, SparseImageKeepsItsSizeContentsAndHoles) {
  testsupport::TemporaryDirectory directory;
  const fs::path image = directory / "disk.img";
  const off_t size = 64LL << 20;  // 64 MiB, almost all hole
  {
    // Mode 0640 differs from the 0644 that a new file gets under the common mask 022, so a copy
    // that ignores the permissions is noticed.
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    // Lands at 32 MiB and leaves a hole before it. The ftruncate below then adds a second hole
    // that runs to the end of the file, with no data after it to mark the size.
    ASSERT_EQ(pwrite(fd, "middle", 6, size / 2), 6);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  copyItem(image, directory / "copy.img");

  EXPECT_EQ(fs::file_size(directory / "copy.img"), static_cast<std::uintmax_t>(size));
  EXPECT_EQ(fs::status(directory / "copy.img").permissions(), fs::status(image).permissions());
  std::string copy = testsupport::readFile(directory / "copy.img");
  EXPECT_EQ(copy, testsupport::readFile(image));
  // The source holds two tiny pieces of data, so 16 MiB leaves ample room for block rounding, yet
  // a copy with its zeros written out would use 64 MiB.
  EXPECT_LT(allocatedBytes(directory / "copy.img"), 16ull << 20) << "the holes were written out";
}

TEST(CopyItem, DirectoryTreeWithLinks) {
  testsupport::TemporaryDirectory directory;
  fs::create_directories(directory / "tree/sub");
  testsupport::writeFile(directory / "tree/a", "A");
  testsupport::writeFile(directory / "tree/sub/b", "B");
  // The link text is relative, so if it is copied unchanged the new link leads to the copied sub/b
  // and not back into the source tree.
  fs::create_symlink("sub/b", directory / "tree/link");

  copyItem(directory / "tree", directory / "copy");
  EXPECT_EQ(testsupport::readFile(directory / "copy/a"), "A");
  EXPECT_EQ(testsupport::readFile(directory / "copy/sub/b"), "B");
  EXPECT_TRUE(fs::is_symlink(directory / "copy/link"));
  EXPECT_EQ(fs::read_symlink(directory / "copy/link"), "sub/b");
}

TEST(CopyItem, RefusesAnExistingTargetAndAMissingSource) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "source", "new");
  testsupport::writeFile(directory / "file", "old");
  fs::create_directory(directory / "dir");
  // A check that follows links would report this target as absent. The copy must look at the link
  // itself, or it could write through it and create "nowhere", which is tested below.
  fs::create_symlink("nowhere", directory / "dangling");
  for (const char* target : {"file", "dir", "dangling"}) {
    try {
      copyItem(directory / "source", directory / target);
      // Reached only if the copy didn't throw.
      ADD_FAILURE() << target;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists) << target;
    }
  }
  EXPECT_EQ(testsupport::readFile(directory / "file"), "old");
  EXPECT_FALSE(fs::exists(directory / "nowhere"));

  try {
    copyItem(directory / "missing", directory / "out");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(ReplaceFileContents, ReplacesWholeAndLeavesNoTemporaryFile) {
  testsupport::TemporaryDirectory directory;
  const fs::path file = directory / "config.json";
  // The longer text goes first on purpose: overwriting in place without truncating would leave
  // "shortger first text".
  ContainerResource::replaceFileContents(file, "a longer first text");
  ContainerResource::replaceFileContents(file, "short");
  EXPECT_EQ(ContainerResource::readWholeFile(file), "short");
  // The directory started empty, so a leftover temporary file would raise the count to 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, so no other thread should create files in between.
  mode_t mask = umask(0);
  umask(mask);
  // With mask 022 this expects 0644, the mode of an ordinarily created file. The 0600 of a file
  // made by mkstemp would fail.
  EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions()), 0666 & ~mask);

  EXPECT_THROW(ContainerResource::replaceFileContents(directory / "no/such/dir/file", "x"),
               fs::filesystem_error);
  EXPECT_THROW(ContainerResource::readWholeFile(directory / "missing"), fs::filesystem_error);
}

}  // namespace
