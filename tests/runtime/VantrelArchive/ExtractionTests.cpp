/*
 * Builds tar archives with Python, GNU tar and bsdtar, extracts them through ArchiveReader and
 * checks what reached the disk. The fixture keeps the target and an outside directory side by side
 * in one temporary directory and records the state around the target, so that a test can compare
 * it after extraction. Members that cannot be placed come back as a list of names while the rest
 * are still extracted; an archive without entries and a file system failure are thrown instead. A
 * test that adds files outside the target after SetUp must take the record again before comparing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ArchiveTestSupport.h"
#include "VantrelArchive/ArchiveReader.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelArchive;
using archivetest::modeOf;
using archivetest::pythonTar;
using archivetest::run;
using archivetest::snapshot;

// A sandbox: the extraction target, a directory beside it that hostile
// members aim at, and a file outside that hard links aim at.
class ExtractionTest : public ::testing::Test {
 protected:
  // The mask is fixed at 022 so that the expected modes do not depend on the caller's environment.
  // The record in before_ comes last, once the victim file exists; taken earlier, it would differ
  // from every later snapshot.
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("python3");
    oldMask_ = ::umask(022);
    fs::create_directories(outside());
    testsupport::writeFile(outside() / "victim", "original");
    before_ = sandbox();
  }
  void TearDown() override { ::umask(oldMask_); }

  // SetUp does not create this directory, so extraction has to make it.
  fs::path target() const { return tmp / "target"; }
  fs::path outside() const { return tmp / "outside"; }

  std::vector<std::string> extract(const fs::path& archive) {
    ArchiveReader reader(archive);
    return reader.extractContents(target());
  }

  // Nothing outside the target changed: same paths, modes, sizes, link
  // counts and contents as before the extraction.
  void expectNothingOutsideTheTargetChanged() { EXPECT_EQ(sandbox(), before_); }

  // The sandbox without the target and the archives themselves.
  std::map<std::string, std::string> sandbox() const {
    auto items = snapshot(tmp.path());
    // The keys are matched as paths relative to the sandbox: a path starting with "target" is
    // dropped, and so is one with ".tar" anywhere in it. A new helper file named in either way
    // would escape the comparison.
    std::erase_if(items, [](const auto& item) {
      return item.first.rfind("target", 0) == 0 || item.first.find(".tar") != std::string::npos;
    });
    return items;
  }

  testsupport::TemporaryDirectory tmp;
  // Path to description, as snapshot() gives it, for what lay outside the target before
  // extraction.
  std::map<std::string, std::string> before_;
  mode_t oldMask_ = 0;
};

// Nineteen members go in and eleven are refused. The refused ones must not stop the members
// between and after them, and the outside victim must still read "original".
TEST_F(ExtractionTest, HostileMembersNeverWriteOutsideTheTarget) {
  const std::string out = outside().string();
  pythonTar(tmp / "evil.tar",
            "add('ok', data=b'fine')\n"
            "add('../evil', data=b'x')\n"
            "add('../outside/victim', data=b'overwritten')\n"
            "add('a/../../evil2', data=b'x')\n"
            "add('..', data=b'x')\n"
            "add('/abs/file', data=b'kept inside')\n"
            // A link to the outside, then members through and onto it.
            "add('link', tarfile.SYMTYPE, link='" +
                out +
                "')\n"
                "add('link/victim', data=b'through the link')\n"
                "add('rel', tarfile.SYMTYPE, link='../outside')\n"
                "add('rel/sub', tarfile.DIRTYPE, mode=0o755)\n"
                "add('onto', tarfile.SYMTYPE, link='" +
                out +
                "/victim')\n"
                "add('onto', data=b'replaced the link')\n"
                // Hard links carry no file type of their own: refused.
                "add('hard', tarfile.LNKTYPE, link='" +
                out +
                "/victim')\n"
                "add('../hard2', tarfile.LNKTYPE, link='ok')\n"
                // Devices, pipes and a link without target are refused.
                "add('dev/null2', tarfile.CHRTYPE, mode=0o666, devmajor=1, devminor=3)\n"
                "add('disk', tarfile.BLKTYPE, mode=0o666, devmajor=8, devminor=0)\n"
                "add('pipe', tarfile.FIFOTYPE)\n"
                "add('nolink', tarfile.SYMTYPE, link='')\n"
                "add('', data=b'no name')\n");

  // The refused names come back in archive order and spelled as in the archive, not normalised.
  const auto rejected = extract(tmp / "evil.tar");
  EXPECT_EQ(rejected, (std::vector<std::string>{"../evil", "../outside/victim", "a/../../evil2", "..", "hard",
                                                "../hard2", "dev/null2", "disk", "pipe", "nolink", ""}));
  expectNothingOutsideTheTargetChanged();

  EXPECT_EQ(testsupport::readFile(target() / "ok"), "fine");
  // The leading slash of "/abs/file" is dropped, which places the member below the target instead
  // of refusing it.
  EXPECT_EQ(testsupport::readFile(target() / "abs/file"), "kept inside");
  // symlink_status does not follow links, so this shows that "link" itself became a real
  // directory. Had the link stayed, "link/victim" would have been written through it into the
  // outside directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "link")));
  EXPECT_EQ(testsupport::readFile(target() / "link/victim"), "through the link");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "rel/sub")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "onto")));
  EXPECT_EQ(testsupport::readFile(target() / "onto"), "replaced the link");
  // "dev" is checked rather than "dev/null2": a refused member must not leave its parent directory
  // behind either. Not following links also exposes a dangling link, which a plain exists() would
  // report as missing.
  for (const char* refused : {"hard", "dev", "disk", "pipe", "nolink"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() / refused))) << refused;
  }
}

// The same link-then-file trick, this time in archives written by real tools, whose headers may
// differ from those Python writes.
TEST_F(ExtractionTest, SymlinkThenFileFromGNUTarAndBsdtar) {
  NARVO_REQUIRE_PROGRAM("tar");
  NARVO_REQUIRE_PROGRAM("bsdtar");
  // First tree: "a" is a link to the outside; second tree: "a/f" is a file.
  fs::create_directories(tmp / "first");
  fs::create_directory_symlink(outside(), tmp / "first/a");
  fs::create_directories(tmp / "second/a");
  testsupport::writeFile(tmp / "second/a/f", "payload");
  testsupport::writeFile(tmp / "second/victim", "overwritten");

  // Both -C options matter: "a" is taken from the first tree as a link, then "a/f" from the
  // second, where "a" is a directory. No single tree could supply both.
  const std::vector<std::vector<std::string>> makers = {
      {"tar", "-cf", (tmp / "gnu.tar").string(), "-C", (tmp / "first").string(), "a", "-C",
       (tmp / "second").string(), "a/f"},
      {"bsdtar", "-cf", (tmp / "bsd.tar").string(), "-C", (tmp / "first").string(), "a", "-C",
       (tmp / "second").string(), "a/f"},
      // "../victim" written by each tool's own renaming option.
      {"tar", "-cf", (tmp / "gnu-dotdot.tar").string(), "-C", (tmp / "second").string(), "--transform",
       "s,^victim,../outside/victim,", "victim"},
      {"bsdtar", "-cf", (tmp / "bsd-dotdot.tar").string(), "-C", (tmp / "second").string(), "-s",
       ",^victim,../outside/victim,", "victim"},
      {"bsdtar", "-cPf", (tmp / "bsd-absolute.tar").string(), (tmp / "second/victim").string()},
  };
  for (const auto& maker : makers) run(maker);
  // The two trees were added after SetUp, so the record is taken again; otherwise they would count
  // as changes made by extraction.
  before_ = sandbox();

  struct Case {
    const char* archive;
    std::vector<std::string> rejected;
  };
  // Only names that climb with ".." are refused. The link is replaced by a directory, and the
  // absolute name is placed below the target, so those archives give an empty list.
  const std::vector<Case> cases = {
      {"gnu.tar", {}},
      {"bsd.tar", {}},
      {"gnu-dotdot.tar", {"../outside/victim"}},
      {"bsd-dotdot.tar", {"../outside/victim"}},
      {"bsd-absolute.tar", {}},
  };
  for (const auto& c : cases) {
    // Each archive starts without a target, so nothing left by the one before can hide a failure.
    fs::remove_all(target());
    EXPECT_EQ(extract(tmp / c.archive), c.rejected) << c.archive;
    expectNothingOutsideTheTargetChanged();
  }
  fs::remove_all(target());
  extract(tmp / "gnu.tar");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "a")));
  EXPECT_EQ(testsupport::readFile(target() / "a/f"), "payload");
  fs::remove_all(target());
  extract(tmp / "bsd-absolute.tar");
  // relative_path() strips the root. Joining the absolute path directly would discard target() and
  // read the source file itself, and the check would pass without any extraction.
  EXPECT_EQ(testsupport::readFile(target() / (tmp / "second/victim").relative_path()), "overwritten");
}

// Root is required because the files are given to other user and group ids, checked at the end.
TEST_F(ExtractionTest, ModesOwnersAndReplacement) {
  NARVO_REQUIRE_ROOT();
  pythonTar(tmp / "modes.tar",
            "add('.', tarfile.DIRTYPE, mode=0o700)\n"
            "add('setuid', data=b'x', mode=0o4755)\n"
            "add('setgid-dir', tarfile.DIRTYPE, mode=0o2775)\n"
            "add('sticky', tarfile.DIRTYPE, mode=0o1777)\n"
            "add('dup', data=b'first')\n"
            "add('dup', data=b'second', mode=0o600)\n"
            "add('becomes-dir', data=b'file first')\n"
            "add('becomes-dir', tarfile.DIRTYPE, mode=0o750)\n"
            "add('becomes-file', tarfile.DIRTYPE)\n"
            "add('becomes-file/inside', data=b'x')\n"
            "add('becomes-file', data=b'now a file')\n"
            "add('deep/er/file', data=b'x')\n");
  // Nothing is refused: "." stands for the target itself, and a repeated name replaces what the
  // earlier member made, even a directory with a file in it.
  EXPECT_EQ(extract(tmp / "modes.tar"), std::vector<std::string>{});

  EXPECT_EQ(modeOf(target()), 0700u);
  // The setuid, setgid and sticky bits are dropped and the permission bits kept: 04755 becomes
  // 0755. The umask does not cut them down, since 02775 gives 0775 where a mask of 022 would leave
  // 0755.
  EXPECT_EQ(modeOf(target() / "setuid"), 0755u);
  EXPECT_EQ(modeOf(target() / "setgid-dir"), 0775u);
  EXPECT_EQ(modeOf(target() / "sticky"), 0777u);
  EXPECT_EQ(testsupport::readFile(target() / "dup"), "second");
  EXPECT_EQ(modeOf(target() / "dup"), 0600u);
  EXPECT_TRUE(fs::is_directory(target() / "becomes-dir"));
  EXPECT_EQ(modeOf(target() / "becomes-dir"), 0750u);
  EXPECT_EQ(testsupport::readFile(target() / "becomes-file"), "now a file");
  // No member names "deep"; it is made as a parent of "deep/er/file".
  EXPECT_EQ(modeOf(target() / "deep"), 0755u);
  struct stat status {};
  ASSERT_EQ(::stat((target() / "setuid").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1234u);
  EXPECT_EQ(status.st_gid, 5678u);
}

TEST_F(ExtractionTest, AnEmptyArchiveHasNoEntries) {
  pythonTar(tmp / "empty.tar", "");
  try {
    extract(tmp / "empty.tar");
    FAIL() << "an empty archive was extracted";
  } catch (const ArchiveError& error) {
    EXPECT_STREQ(error.what(), "failed to extract archive: no entries found in archive");
  }
  // An empty name is a member all the same, one that cannot be placed.
  pythonTar(tmp / "nameless.tar", "add('', data=b'x')\n");
  // The one member is refused, yet it counts as an entry, so the call returns its name instead of
  // throwing.
  EXPECT_EQ(extract(tmp / "nameless.tar"), std::vector<std::string>{""});
}

TEST_F(ExtractionTest, FileSystemFailuresInsideTheTargetAreThrown) {
  // A target that is a file cannot be created.
  testsupport::writeFile(tmp / "plain", "x");
  pythonTar(tmp / "one.tar", "add('f', data=b'x')\n");
  // The reader is built outside the expectation, so only the extraction may supply the exception.
  // It arrives as a filesystem_error and not as an ArchiveError.
  ArchiveReader reader(tmp / "one.tar");
  EXPECT_THROW(reader.extractContents(tmp / "plain"), fs::filesystem_error);
}

}  // namespace
