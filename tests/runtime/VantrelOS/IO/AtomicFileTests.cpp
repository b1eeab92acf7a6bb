/*
 * Checks that replaceFileAtomically swaps in the whole content, sets the expected permissions and
 * cleans up after a failed step. Each test works in its own temporary directory and reads back the
 * content, the mode or the names left there. A failure has to carry the step, the error code and
 * the path of the temporary file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VantrelOS/AtomicFile.h"

namespace fs = std::filesystem;
using VantrelOS::AtomicFileError;
using VantrelOS::replaceFileAtomically;

namespace {

// The umask can be read only by setting it, so it is 0 for a moment and has to be put back at
// once.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  testsupport::TemporaryDirectory directory;
  const fs::path file = directory / "state";
  // The longer text goes first: writing "short" over it in place without truncating would leave
  // "shortger first text".
  replaceFileAtomically(file, "a longer first text");
  replaceFileAtomically(file, "short", {.syncDirectory = true});
  EXPECT_EQ(testsupport::readFile(file), "short");
  replaceFileAtomically(file, "");
  EXPECT_EQ(testsupport::readFile(file), "");
  EXPECT_EQ(testsupport::namesIn(directory.path()), std::vector<std::string>{"state"});
}

TEST(AtomicFile, ModeIsLessTheUmaskUnlessExact) {
  testsupport::TemporaryDirectory directory;
  const mode_t mask = currentUmask();
  replaceFileAtomically(directory / "default", "x");
  EXPECT_EQ(permissionsOf(directory / "default"), 0644 & ~mask);
  replaceFileAtomically(directory / "private", "x", {.mode = 0600});
  EXPECT_EQ(permissionsOf(directory / "private"), 0600 & ~mask);
  ::umask(0277);
  // This umask would cut 0444 down to 0400, so the full mode arrives only if exactMode gets past
  // the mask.
  replaceFileAtomically(directory / "exact", "x", {.mode = 0444, .exactMode = true});
  ::umask(mask);
  EXPECT_EQ(permissionsOf(directory / "exact"), 0444u);
}

TEST(AtomicFile, FailureNamesTheStepAndRemovesTheTemporaryFile) {
  testsupport::TemporaryDirectory directory;
  try {
    replaceFileAtomically(directory / "missing/file", "x");
    ADD_FAILURE() << "written";
  } catch (const AtomicFileError& error) {
    EXPECT_EQ(error.step(), AtomicFileError::Step::create);
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error.temporary().parent_path(), directory / "missing");
  }

  // A non-empty directory where the file should go cannot be replaced.
  fs::create_directory(directory / "target");
  testsupport::writeFile(directory / "target/inside", "x");
  try {
    replaceFileAtomically(directory / "target", "new");
    ADD_FAILURE() << "written";
  } catch (const AtomicFileError& error) {
    EXPECT_EQ(error.step(), AtomicFileError::Step::rename);
    EXPECT_EQ(error.code().category(), std::generic_category());
    EXPECT_EQ(error.temporary().parent_path(), directory.path());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.temporary().filename().string().rfind(".target.", 0), 0u) << error.temporary();
    EXPECT_FALSE(fs::exists(error.temporary()));
  }
  EXPECT_EQ(testsupport::namesIn(directory.path()), std::vector<std::string>{"target"});
}

}  // namespace
