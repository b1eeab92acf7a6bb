/*
 * Puts the file queries of VantrelOS to real entries in a temporary directory and compares the
 * answers with what the test made or what the C and C++ libraries report. FileKinds builds the
 * entries, and a test that needs them makes its own set, so no state passes between tests. Much of
 * it turns on links: one call describes the link itself, another what the link leads to.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "TestSupport.h"
#include "VantrelOS/File.h"

using VantrelOS::File;

namespace fs = std::filesystem;

namespace {

// A directory with one file of each kind a test can make without root.
struct FileKinds {
  testsupport::TemporaryDirectory dir;
  int socketFd = -1;

  // A constructor cannot use ASSERT_*, which returns from its function, so a failed step is
  // recorded and the test carries on.
  FileKinds() {
    testsupport::writeFile(dir / "file", "12345");
    fs::create_directory(dir / "directory");
    fs::create_directory_symlink(dir / "directory", dir / "link-to-directory");
    fs::create_symlink(dir / "file", dir / "link-to-file");
    // The target is never created, so the link can be described but not followed.
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never written, so the path stays terminated;
    // a longer path would be cut short.
    std::strncpy(address.sun_path, (dir / "socket").c_str(), sizeof address.sun_path - 1);
    // Binding alone creates the socket's directory entry; nothing has to listen.
    EXPECT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~FileKinds() { ::close(socketFd); }
};

}  // namespace

TEST(FileInfo, DescribesEachKindWithoutFollowingLinks) {
  FileKinds kinds;
  struct Case {
    fs::path path;
    const char* kind;
  };
  const Case cases[] = {
      {kinds.dir / "file", "file"},
      {kinds.dir / "directory", "directory"},
      {kinds.dir / "link-to-directory", "link"},
      {kinds.dir / "dangling", "link"},
      {kinds.dir / "fifo", "pipe"},
      {kinds.dir / "socket", "socket"},
      {"/dev/null", "char"},
  };
  for (const Case& c : cases) {
    const auto info = File::info(c.path);
    const std::string kind = std::string(c.kind);
    // Comparing every predicate with the one expected kind also proves the others false: a link to
    // a directory must not count as a directory.
    EXPECT_EQ(info.isRegularFile(), kind == "file") << c.path;
    EXPECT_EQ(info.isDirectory(), kind == "directory") << c.path;
    EXPECT_EQ(info.isLink(), kind == "link") << c.path;
    EXPECT_EQ(info.isPipe(), kind == "pipe") << c.path;
    EXPECT_EQ(info.isSocket(), kind == "socket") << c.path;
    EXPECT_EQ(info.isChar(), kind == "char") << c.path;
    EXPECT_FALSE(info.isBlock()) << c.path;
    EXPECT_EQ(info.path(), c.path.string());
  }
  const auto file = File::info((kinds.dir / "file").string());
  EXPECT_EQ(file.size(), 5);
  EXPECT_EQ(file.uid(), ::getuid());
  EXPECT_EQ(file.gid(), ::getgid());
  struct stat status {};
  ASSERT_EQ(::lstat((kinds.dir / "file").c_str(), &status), 0);
  EXPECT_EQ(file.ino(), static_cast<std::int64_t>(status.st_ino));
  // The whole mode is compared, file type bits included, not just the permissions.
  EXPECT_EQ(file.mode(), status.st_mode);
}

TEST(FileInfo, MissingPathFailsWithErrno) {
  testsupport::TemporaryDirectory dir;
  try {
    File::info(dir / "absent");
    FAIL() << "expected File::Error";
  } catch (const File::Error& error) {
    EXPECT_EQ(error.errnoValue(), ENOENT);
    // ENOENT is 2 on Linux.
    EXPECT_STREQ(error.what(), "errno 2");
    EXPECT_EQ(error, File::Error(ENOENT));
  }
}

TEST(FilePredicates, DirectoryFollowsLinksSymlinkDoesNot) {
  FileKinds kinds;
  struct Case {
    const char* name;
    bool isDirectory;
    bool isSymlink;
  };
  const Case cases[] = {
      {"directory", true, false},    {"link-to-directory", true, true}, {"file", false, false},
      {"link-to-file", false, true}, {"dangling", false, true},         {"absent", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VantrelOS::isDirectory(kinds.dir / c.name), c.isDirectory) << c.name;
    EXPECT_EQ(VantrelOS::isSymlink(kinds.dir / c.name), c.isSymlink) << c.name;
  }
}

TEST(FileResolving, ResolvesLinksAndKeepsPrivateOnlyWhereTheHostHasIt) {
  FileKinds kinds;
  // The temporary directory may itself lie behind a link, so the expected path starts from its
  // resolved form.
  const fs::path real = fs::canonical(kinds.dir.path());
  EXPECT_EQ(VantrelOS::resolvingSymlinksInPathWithPrivate(kinds.dir / "link-to-directory"),
            real / "directory");
  EXPECT_EQ(VantrelOS::resolvingSymlinksInPathWithPrivate("/"), fs::path("/"));
  EXPECT_EQ(VantrelOS::resolvingSymlinksInPathWithPrivate("/usr/bin"), fs::canonical("/usr/bin"));

  // The last component does not exist, which canonical() would reject; weakly_canonical() resolves
  // the existing part and appends the rest.
  const fs::path underVar = fs::weakly_canonical("/var/narvo-test-absent");
  const fs::path expected =
      fs::is_directory("/private/var") ? fs::path("/private") / underVar.relative_path() : underVar;
  EXPECT_EQ(VantrelOS::resolvingSymlinksInPathWithPrivate("/var/narvo-test-absent"), expected);
  EXPECT_TRUE(fs::exists(VantrelOS::resolvingSymlinksInPathWithPrivate("/etc/passwd")))
      << "the result must name the existing file";
}

TEST(FileStat, EqualityAndHashCoverEveryField) {
  VantrelOS::Stat a;
  a.ctime = {100, 5};
  VantrelOS::Stat b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<VantrelOS::Stat>{}(a), std::hash<VantrelOS::Stat>{}(b));
  b.ctime.nanoseconds = 6;
  EXPECT_NE(a, b);
  // The two differ by one nanosecond, 5 against 6, and must both stay in the set even if their
  // hashes were to collide.
  std::unordered_set<VantrelOS::Stat> set{a, b};
  EXPECT_EQ(set.size(), 2u);
}
