/*
 * Exercises directory creation, tree removal, tree walking and path lookup, all done relative to
 * an open directory descriptor. Most tests share a fixture with a fresh temporary directory and a
 * fixed umask; they open a directory with openDirectory, hand its raw descriptor to the operation
 * and then inspect the outcome through ordinary paths. Failures are compared as whole Error
 * values, so both the step named in the text and the errno count. Where links matter, a second
 * temporary directory outside the tree shows whether one was followed. The last test covers
 * absolutePath, which depends on the working directory instead of a descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelOS/FileDescriptorOps.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace {

namespace fs = std::filesystem;
using VantrelOS::FileDescriptorOps;
using VantrelOS::FilePathOps;
using EntryType = FileDescriptorOps::EntryType;
using Error = FileDescriptorOps::Error;

// An open descriptor of a test directory, closed at the end of the test.
VantrelOS::UniqueDescriptor openDirectory(const fs::path& path) {
  // O_DIRECTORY makes the open fail on anything but a directory, so a test cannot go on with a
  // descriptor of the wrong kind.
  VantrelOS::UniqueDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!directory.valid()) throw std::system_error(errno, std::generic_category(), path.string());
  return directory;
}

// lstat looks at the entry itself, so a link standing where a directory belongs is not hidden
// behind its target. The mask 07777 drops the file type and keeps the permission, set-id and
// sticky bits: a directory with st_mode 040755 gives 0755.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Fixes the umask at 022, since the mode of a new directory depends on it: a request for 0777 ends
// up as 0755. The mask belongs to the whole process, so the old one is kept in oldMask_ and put
// back after each test.
class FileDescriptorOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  testsupport::TemporaryDirectory tmp;
  mode_t oldMask_ = 0;
};

TEST(FileDescriptorOpsError, Descriptions) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::systemError("dup during file descriptor enumerate", 9),
       "dup during file descriptor enumerate returned error: 9"},
      {Error::invalidRelativePath(), "invalid relative path supplied to file descriptor operation"},
      {Error::invalidPathComponent(), "an intermediate path component is missing or is not a directory"},
      {Error::cannotFollowSymlink(), "cannot follow a symlink in a file descriptor operation"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // System errors are equal only when both the text and the errno match. Later tests rely on this
  // when they compare a thrown error with an expected one.
  EXPECT_EQ(Error::systemError("a", 1), Error::systemError("a", 1));
  EXPECT_FALSE(Error::systemError("a", 1) == Error::systemError("a", 2));
  EXPECT_FALSE(Error::systemError("a", 1) == Error::systemError("b", 1));
  EXPECT_FALSE(Error::invalidRelativePath() == Error::invalidPathComponent());
}

TEST_F(FileDescriptorOpsTest, MkdirCreatesEveryLevelAndHandsOverTheDeepest) {
  const auto root = openDirectory(tmp.path());
  fs::path reported;
  // The path is looked up inside the completion because the descriptor is closed once mkdir is
  // done with it.
  FileDescriptorOps::mkdir(root.get(), "a/b/c", std::nullopt, true,
                           [&](int fd) { reported = FileDescriptorOps::getCanonicalPath(fd); });
  EXPECT_EQ(reported, tmp / "a/b/c");
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp / level), 0755u) << level;

  FileDescriptorOps::mkdir(root.get(), "x", 0700, true, [](int) {});
  // The umask 022 takes nothing away from 0700, so this shows the requested mode arriving as
  // given.
  EXPECT_EQ(modeOf(tmp / "x"), 0700u);
  // An existing directory keeps its permissions.
  FileDescriptorOps::mkdir(root.get(), "x", 0755, true, [](int) {});
  EXPECT_EQ(modeOf(tmp / "x"), 0700u);
}

TEST_F(FileDescriptorOpsTest, MkdirWithoutIntermediatesOrWithDotDotCreatesNothing) {
  const auto root = openDirectory(tmp.path());
  int calls = 0;
  EXPECT_EQ(testsupport::thrownBy<Error>([&] {
              FileDescriptorOps::mkdir(root.get(), "a/b/c", std::nullopt, false, [&](int) { ++calls; });
            }),
            Error::invalidPathComponent());
  // In "a/../b" and "a/b/.." good components come before or around the "..". A check made level by
  // level while creating would leave "a" behind, and the emptiness test below would fail.
  for (const char* path : {"..", "a/..", "a/../b", "a/b/..", "/../x"}) {
    EXPECT_EQ(testsupport::thrownBy<Error>([&] {
                FileDescriptorOps::mkdir(root.get(), path, std::nullopt, true, [&](int) { ++calls; });
              }),
              Error::invalidRelativePath())
        << path;
  }
  // The completion must not run on any failing path, since there is no finished directory to hand
  // over.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The last level alone may be made without intermediates.
  fs::create_directory(tmp / "a");
  FileDescriptorOps::mkdir(root.get(), "a/b", std::nullopt, false, [&](int) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b"));
}

TEST_F(FileDescriptorOpsTest, MkdirTakesRootsRelativeAndEmptyPathsAsTheDirectoryItself) {
  const auto root = openDirectory(tmp.path());
  // A leading slash does not lead to the system's root: "/etc/x" is taken below the given
  // descriptor and becomes etc/x in the temporary directory.
  FileDescriptorOps::mkdir(root.get(), "/etc/x", std::nullopt, true, [](int) {});
  EXPECT_TRUE(fs::is_directory(tmp / "etc/x"));
  int handed = -1;
  FileDescriptorOps::mkdir(root.get(), "", std::nullopt, true, [&](int fd) { handed = fd; });
  // An empty path has no level to open, so the completion gets the caller's own descriptor. That
  // one must be left open, unlike the descriptors mkdir opens for itself.
  EXPECT_EQ(handed, root.get());
  EXPECT_NE(fcntl(root.get(), F_GETFD), -1) << "the caller's descriptor must stay open";
}

TEST_F(FileDescriptorOpsTest, MkdirReplacesFilesAndLinksWithoutTouchingLinkTargets) {
  testsupport::TemporaryDirectory outside;
  testsupport::writeFile(outside / "keep", "outside");
  fs::create_directory(tmp / "root");
  testsupport::writeFile(tmp / "root/file", "x");
  fs::create_directory_symlink(outside.path(), tmp / "root/link");
  // The target does not exist, so a check that follows the link finds nothing, while the name is
  // still taken and a plain mkdir on it fails.
  fs::create_symlink("/nonexistent", tmp / "root/dangling");

  const auto root = openDirectory(tmp / "root");
  // The obstacles differ in kind and place: a regular file and a link to a real directory as
  // intermediate levels, and a dangling link as the last level.
  for (const char* name : {"file/sub", "link/sub", "dangling"}) {
    FileDescriptorOps::mkdir(root.get(), name, std::nullopt, true, [](int) {});
  }
  // symlink_status does not follow links, so these checks need a real directory in place of the
  // old entry. A plain is_directory would also accept the untouched link to outside.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "root/file")));
  EXPECT_TRUE(fs::is_directory(tmp / "root/file/sub"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "root/link")));
  EXPECT_TRUE(fs::is_directory(tmp / "root/link/sub"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "root/dangling")));
  EXPECT_EQ(testsupport::readFile(outside / "keep"), "outside");
  EXPECT_FALSE(fs::exists(outside / "sub"));
}

TEST_F(FileDescriptorOpsTest, MkdirClosesEveryLevelEvenWhenTheCompletionThrows) {
  const auto root = openDirectory(tmp.path());
  int deepest = -1;
  EXPECT_THROW(FileDescriptorOps::mkdir(root.get(), "a/b", std::nullopt, true,
                                        [&](int fd) {
                                          deepest = fd;
                                          throw std::runtime_error("stop");
                                        }),
               std::runtime_error);
  // Without this check a completion that never ran would leave -1, and F_GETFD on -1 fails with
  // EBADF as well.
  ASSERT_GE(deepest, 0);
  // The number is tested right after the throw, before anything else opens a descriptor, because a
  // new open could be given the same number.
  EXPECT_EQ(fcntl(deepest, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileDescriptorOpsTest, MkdirReportsSystemErrors) {
  // A directory removed while its descriptor is open takes no new entries.
  fs::create_directory(tmp / "gone");
  const auto gone = openDirectory(tmp / "gone");
  fs::remove(tmp / "gone");
  EXPECT_EQ(testsupport::thrownBy<Error>(
                [&] { FileDescriptorOps::mkdir(gone.get(), "a", std::nullopt, true, [](int) {}); }),
            Error::systemError("directory creation during file descriptor mkdir", ENOENT));
}

TEST_F(FileDescriptorOpsTest, UnlinkRecursive) {
  testsupport::TemporaryDirectory outside;
  testsupport::writeFile(outside / "keep", "outside");
  fs::create_directories(tmp / "tree/a/b");
  testsupport::writeFile(tmp / "tree/a/b/f", "x");
  testsupport::writeFile(tmp / "tree/top", "x");
  fs::create_directory_symlink(outside.path(), tmp / "tree/a/inner-link");
  fs::create_directory_symlink(outside.path(), tmp / "link");
  testsupport::writeFile(tmp / "file", "x");

  const auto root = openDirectory(tmp.path());
  // One link sits inside a tree being removed and the other is the named entry itself; both must
  // be unlinked and not entered. A missing name is no error. "." and ".." must leave the directory
  // in place, since is_empty below throws for a path that does not exist.
  for (const char* name : {"missing", "tree", "link", "file", ".", ".."}) {
    EXPECT_NO_THROW(FileDescriptorOps::unlinkRecursive(root.get(), name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(testsupport::readFile(outside / "keep"), "outside");

  // The name must be a single component, so an empty one and those with a slash are refused.
  for (const char* name : {"", "a/b", "../x"}) {
    EXPECT_EQ(testsupport::thrownBy<Error>([&] { FileDescriptorOps::unlinkRecursive(root.get(), name); }),
              Error::invalidRelativePath())
        << name;
  }
}

TEST_F(FileDescriptorOpsTest, UnlinkReportsTheFailingStep) {
  testsupport::writeFile(tmp / "plain", "x");
  // A descriptor of a regular file cannot serve as the base of a relative removal, which gives
  // ENOTDIR whether or not the name exists.
  int notADirectory = ::open((tmp / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notADirectory, 0);
  EXPECT_EQ(testsupport::thrownBy<Error>([&] { FileDescriptorOps::unlinkRecursive(notADirectory, "file"); }),
            Error::systemError("file removal during file descriptor unlink", ENOTDIR));
  ::close(notADirectory);
}

TEST_F(FileDescriptorOpsTest, EnumerateWalksDepthFirstWithoutEnteringLinks) {
  fs::create_directories(tmp / "sub");
  testsupport::writeFile(tmp / "sub/file", "x");
  // The target is relative to the link's own directory, so this points at tmp/sub. A walk that
  // entered it would also report link/file and bring the count to five.
  fs::create_directory_symlink("sub", tmp / "link");
  // Besides having a type of its own, a fifo would hang a walk that opened it for reading in
  // blocking mode, as there is no writer.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  const auto root = openDirectory(tmp.path());
  std::vector<std::pair<fs::path, EntryType>> seen;
  FileDescriptorOps::enumerate(root.get(),
                               [&](const fs::path& path, EntryType type) { seen.emplace_back(path, type); });

  std::map<fs::path, EntryType> types(seen.begin(), seen.end());
  // The map folds repeated paths into one, so the length of the list is what catches an entry
  // reported twice.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(types, (std::map<fs::path, EntryType>{{"sub", EntryType::directory},
                                                  {"sub/file", EntryType::regular},
                                                  {"link", EntryType::symlink},
                                                  {"fifo", EntryType::other}}));
  // Gives the index of a path in the walk. Siblings come in whatever order the directory yields
  // them, so only the parent's place before its child is checked.
  auto position = [&](const fs::path& path) {
    return std::find_if(seen.begin(), seen.end(), [&](auto& item) { return item.first == path; }) -
           seen.begin();
  };
  EXPECT_LT(position("sub"), position("sub/file"));

  // A second walk over the same descriptor starts from the beginning again.
  std::size_t again = 0;
  // A descriptor made by dup shares its read position with the original, so without a rewind this
  // walk would find the directory already at its end.
  FileDescriptorOps::enumerate(root.get(), [&](const fs::path&, EntryType) { ++again; });
  EXPECT_EQ(again, 4u);
}

TEST_F(FileDescriptorOpsTest, EnumerateStopsAtTheFirstErrorOfTheBody) {
  // Two entries are needed here: a walk that carried on after the throw would raise the count to
  // 2.
  fs::create_directories(tmp / "a/b");
  const auto root = openDirectory(tmp.path());
  int calls = 0;
  EXPECT_THROW(FileDescriptorOps::enumerate(root.get(),
                                            [&](const fs::path&, EntryType) {
                                              ++calls;
                                              throw std::runtime_error("stop");
                                            }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testsupport::thrownBy<Error>(
                [&] { FileDescriptorOps::enumerate(-1, [](const fs::path&, EntryType) {}); }),
            Error::systemError("dup during file descriptor enumerate", EBADF));
}

TEST_F(FileDescriptorOpsTest, CanonicalPathOfDescriptors) {
  const auto root = openDirectory(tmp.path());
  EXPECT_EQ(FileDescriptorOps::getCanonicalPath(root.get()), tmp.path());
  try {
    (void)FileDescriptorOps::getCanonicalPath(-1);
    FAIL() << "a bad descriptor gave a path";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EBADF, std::generic_category()));
  }
}

TEST(FilePathOps, AbsolutePath) {
  testsupport::TemporaryDirectory tmp;
  // Relative paths are resolved against the working directory, which belongs to the whole process,
  // so it is saved here and restored before tmp is destroyed.
  const auto saved = fs::current_path();
  fs::current_path(tmp.path());
  // Relative inputs lose their ".", ".." and trailing slash, and "x/../y" works although x does
  // not exist. An input that is already absolute comes back unchanged, even with a ".." in it.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"x/../y", tmp / "y"},
      {"./a/./b", tmp / "a/b"},
      {"a/", tmp / "a"},
      {"/abs/../path", "/abs/../path"},
      {"/", "/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(FilePathOps::absolutePath(input), expected) << input;
  fs::current_path(saved);
}

}  // namespace
