// Work directories owned through a lock: a sweep takes what a dead process
// left and never what a live one, in this process or another, still owns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "VantrelOS/OwnedDirectory.h"

namespace {

namespace fs = std::filesystem;
using VantrelOS::OwnedDirectory;

TEST(OwnedDirectory, ASweepTakesOnlyWhatNoLiveOwnerHolds) {
  testsupport::TemporaryDirectory root;
  const fs::path area = root / "ingest";

  // Left by a process that ended without cleaning up.
  fs::create_directories(area / "dead/inner");
  testsupport::writeFile(area / "dead/inner/.partial", "bytes");
  testsupport::writeFile(area / "stray-file", "bytes");
  // Owned here, and by another process that is still running.
  const OwnedDirectory mine(area, "mine");
  testsupport::writeFile(mine.path() / "blob", "bytes");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const OwnedDirectory theirs(area, "theirs");
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  EXPECT_EQ(testsupport::namesIn(area).size(), 4u);
  EXPECT_EQ(OwnedDirectory::abandonedEntries(area).size(), 2u);
  EXPECT_EQ(OwnedDirectory::removeAbandoned(area), 2u);
  EXPECT_EQ(testsupport::namesIn(area), (std::vector<std::string>{"mine", "theirs"}));

  // Killed, the other process owns nothing any more.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(OwnedDirectory::abandonedEntries(area), std::vector<fs::path>{area / "theirs"});
  EXPECT_EQ(OwnedDirectory::removeAbandoned(area), 1u);
  EXPECT_EQ(testsupport::namesIn(area), std::vector<std::string>{"mine"});
}

TEST(OwnedDirectory, TheOwnerRemovesItsDirectoryAndANameIsNotTakenTwice) {
  testsupport::TemporaryDirectory root;
  {
    const OwnedDirectory owned(root.path(), "work");
    testsupport::writeFile(owned.path() / "file", "bytes");
    EXPECT_THROW(OwnedDirectory(root.path(), "work"), std::system_error);
  }
  EXPECT_TRUE(testsupport::namesIn(root.path()).empty());
  // Nothing to sweep where there is no area yet.
  EXPECT_TRUE(OwnedDirectory::abandonedEntries(root / "none").empty());
  EXPECT_EQ(OwnedDirectory::removeAbandoned(root / "none"), 0u);
}

}  // namespace
