// Following a log after printing it: a line the container writes between the
// printing and the following must not be skipped. The writer is played by the
// test itself at exactly that moment, in a child process whose standard
// output is a pipe (following never returns on its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "ContainerCommands/LogFile.h"
#include "Pipe.h"
#include "TestSupport.h"

namespace LogFileTests {

struct FollowCase {
  const char* name;
  // Whether the printing before following was `-n 1` rather than the whole log.
  bool lastLineOnly;
  std::string expected;
};

// Prints the log as `logs` does, appends a line to it, then follows it;
// returns what the child printed until that line came (or 30 seconds).
std::string printAppendThenFollow(const std::filesystem::path& log, bool lastLineOnly) {
  testsupport::Pipe output;
  // What the test program has buffered must not reach the child's output.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output.writeEnd, STDOUT_FILENO);
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    if (lastLineOnly)
      ContainerCommands::printLastLines(fd, 1);
    else
      ContainerCommands::printWholeLog(fd);
    std::fflush(stdout);
    const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string late = "late\n";
    if (writer < 0 || ::write(writer, late.data(), late.size()) != static_cast<ssize_t>(late.size()))
      ::_exit(4);
    ::close(writer);
    ContainerCommands::followLog(fd);
    ::_exit(5);
  }
  ::close(std::exchange(output.writeEnd, -1));
  std::string printed = output.readUntil("late\n");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return printed;
}

TEST(LogFile, FollowingStartsWhereThePrintingStopped) {
  const FollowCase cases[] = {
      {"whole log", false, "first\nsecond\nlate\n"},
      {"last line", true, "second\nlate\n"},
  };
  for (const auto& c : cases) {
    testsupport::TemporaryDirectory folder;
    const auto log = folder.path() / "stdio.log";
    testsupport::writeFile(log, "first\nsecond\n");
    EXPECT_EQ(printAppendThenFollow(log, c.lastLineOnly), c.expected) << c.name;
  }
}

}  // namespace LogFileTests
