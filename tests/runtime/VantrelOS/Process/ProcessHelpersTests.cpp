/*
 * Runs real shell children, files and pipes to pin down what the process helpers promise:
 * collecting ended children, looking up programs, reading PATH, closing pipes and repeating
 * interrupted calls. The reaper tests compare the whole result, so a child left uncollected by one
 * test could show up in another. The PATH test changes the variable for the whole process and
 * relies on scope to put it back. Rules with several outcomes are written as tables of cases
 * checked in a loop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "TestSupport.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Path.h"
#include "VantrelOS/Pipe.h"
#include "VantrelOS/Reaper.h"
#include "VantrelOS/Syscall.h"

using namespace VantrelOS;
namespace fs = std::filesystem;

namespace {

// Blocks until the child has ended, without collecting it.
void waitUntilEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT keeps the ended child as a zombie, so its status is still there for the reap or wait
  // that follows.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Reaper, CollectsEveryEndedChildOnce) {
  Command exitThree("/bin/sh", {"-c", "exit 3"});
  // The shell kills itself, since $$ is its own pid; a death by signal is reported as 128 plus the
  // signal, here 128 + 9 = 137.
  Command killed("/bin/sh", {"-c", "kill -9 $$"});
  exitThree.start();
  killed.start();
  // Reaping does not wait, so both children must have ended first or the map below could lack one.
  waitUntilEnded(exitThree.pid());
  waitUntilEnded(killed.pid());

  const auto reaped = Reaper::reap();
  EXPECT_EQ(reaped, (std::map<std::int32_t, std::int32_t>{{exitThree.pid(), 3}, {killed.pid(), 137}}));
  EXPECT_TRUE(Reaper::reap().empty());
  EXPECT_THROW(exitThree.wait(), std::system_error) << "a reaped child cannot be waited for";
}

TEST(Reaper, DoesNotBlockOnRunningChildren) {
  Command sleeper("/bin/sleep", {"30"});
  sleeper.start();
  EXPECT_TRUE(Reaper::reap().empty());
  // Ends the child early and collects it, so that neither the 30 seconds nor a leftover child
  // reaches the next test.
  sleeper.kill(9);
  EXPECT_EQ(sleeper.wait(), 137);
}

class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin" / "sub");
    makeFile(dir / "bin" / "tool", 0755);
    makeFile(dir / "bin" / "plain", 0644);
    makeFile(dir / "bin" / "sub" / "nested", 0755);
  }
  // Uses chmod because the umask does not apply to it, so 0755 and 0644 arrive exactly as given.
  static void makeFile(const fs::path& path, mode_t mode) {
    testsupport::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
  }
  testsupport::TemporaryDirectory dir;
};

TEST_F(LookPath, FindsExecutableFilesOnly) {
  const std::string bin = (dir / "bin").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string name, path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"tool", missing + ":" + bin, dir / "bin" / "tool"},  // first entry missing, second holds it
      {"tool", ":" + bin + ":", dir / "bin" / "tool"},      // empty entries are skipped
      {"plain", bin, std::nullopt},                         // not executable
      {"sub", bin, std::nullopt},                           // a directory is no executable
      {"absent", bin, std::nullopt},
      {"", bin, std::nullopt},
      {bin + "/tool", missing, dir / "bin" / "tool"},  // a name with a slash is taken as it stands
      {"sub/nested", bin, std::nullopt},               // ... and never searched for
  };
  for (const Case& c : cases)
    EXPECT_EQ(Path::lookPath(c.name, c.path), c.expected) << c.name << " in " << c.path;
}

// Sets or unsets PATH for one test and puts the old value back.
class PathVariable {
 public:
  explicit PathVariable(const char* value) {
    // Copies the old value before the change, because setenv may invalidate the string that getenv
    // returned.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    value ? ::setenv("PATH", value, 1) : ::unsetenv("PATH");
  }
  ~PathVariable() { saved_ ? ::setenv("PATH", saved_->c_str(), 1) : ::unsetenv("PATH"); }

 private:
  // Empty when PATH was not set at all, so the destructor unsets it again instead of leaving an
  // empty value.
  std::optional<std::string> saved_;
};

TEST(Path, CurrentPathFallsBackWhenUnset) {
  {
    // Lives only in this block, so the old PATH is back before the second swap saves it.
    PathVariable unset(nullptr);
    EXPECT_EQ(Path::getCurrentPath(), "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(Path::getEnv().at("PATH"), "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // The fallback lists /usr/bin before /bin, which decides the result where both hold sh.
    EXPECT_EQ(Path::lookPath("sh"), fs::path("/usr/bin/sh"));
  }
  PathVariable set("/nowhere:/bin");
  EXPECT_EQ(Path::getCurrentPath(), "/nowhere:/bin");
  EXPECT_EQ(Path::getEnv().at("PATH"), "/nowhere:/bin");
}

TEST(Path, FindPathTakesTheFirstPathEntry) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    List environment;
    std::optional<std::string> expected;
  };
  // XPATH=/x does not count as PATH, and of /b and /c the earlier wins. An empty PATH gives an
  // empty string, which differs from having none.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {List{{"HOME=/root", "PATH=/a:/b"}}, "/a:/b"},
      {List{{"XPATH=/x", "PATH=/b", "PATH=/c"}}, "/b"},
      {List{{"PATH="}}, ""},
      {List{{"HOME=/root"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Path::findPath(c.environment), c.expected);
}

TEST(Pipe, SetCloexecMarksBothEnds) {
  Pipe pipe;
  pipe.setCloexec();
  EXPECT_EQ(::fcntl(pipe.fileHandleForReading().fileDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(pipe.fileHandleForWriting().fileDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(Pipe, CloseClosesBothEndsAndReportsAClosedEnd) {
  Pipe pipe;
  const int reading = pipe.fileHandleForReading().fileDescriptor();
  const int writing = pipe.fileHandleForWriting().fileDescriptor();
  pipe.close();
  EXPECT_EQ(::fcntl(reading, F_GETFD), -1);
  EXPECT_EQ(::fcntl(writing, F_GETFD), -1);

  Pipe halfClosed;
  halfClosed.fileHandleForReading().close();
  const int stillOpen = halfClosed.fileHandleForWriting().fileDescriptor();
  try {
    halfClosed.close();
    ADD_FAILURE() << "closing a closed end must fail";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(isPOSIXError(error, EBADF));
  }
  EXPECT_EQ(::fcntl(stillOpen, F_GETFD), -1) << "the writing end is closed all the same";
}

TEST(Syscall, RetriesOnlyInterruptedCalls) {
  struct Case {
    std::vector<std::pair<int, int>> results;  // result and errno of each call
    int expected;
    std::size_t calls;
  };
  // Two EINTR failures lead to a third call that gives 5; EBADF stops at once, so 7 is never
  // fetched; a result of 0 is success even with EINTR in errno.
  const Case cases[] = {
      {{{-1, EINTR}, {-1, EINTR}, {5, 0}}, 5, 3},
      {{{-1, EBADF}, {7, 0}}, -1, 1},
      {{{0, EINTR}}, 0, 1},
  };
  for (const Case& c : cases) {
    std::size_t calls = 0;
    const int result = Syscall::retrying([&] {
      // at() throws when a call goes beyond the listed results, so one retry too many cannot read
      // past the end.
      const auto [value, error] = c.results.at(calls++);
      errno = error;
      return value;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(calls, c.calls);
  }
  // 2 to the power of 40 does not fit in 32 bits, so it survives only if the result keeps the type
  // of the call.
  const long wide = Syscall::retrying([] { return 1L << 40; });
  EXPECT_EQ(wide, 1L << 40);
}

}  // namespace
