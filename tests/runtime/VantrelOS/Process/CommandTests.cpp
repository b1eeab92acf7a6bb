/*
 * Tests starting, signalling and waiting for child processes through Command, and looks at the
 * running child from outside to see which descriptors, ids, groups, session and terminal it got. A
 * long-sleeping child is used where its state must be inspected, and a shell or small tool where
 * its output or exit status matters. Tests with a sleeping child put its pid under a ChildGuard
 * right after start, and release the guard once they have waited for the child themselves. Failed
 * starts must throw the child's error and leave no child behind, which hasNoChildren checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "ProcessInspection.h"
#include "TestSupport.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Pipe.h"

using namespace processtests;
using VantrelOS::Command;
using VantrelOS::FileHandle;

namespace {

// Gives a command that is not started yet, so callers can still set descriptors and attributes.
// The child stays alive long enough to be inspected but ends by itself after half a minute.
Command sleeper() {
  return Command(kStaticSleeper, {"sleep", "30"});
}

// Everything the child wrote to its standard output, read after it ended.
struct CapturedRun {
  std::int32_t exitStatus = -1;
  std::string output;
};

// Suits commands that end by themselves, since it reads until the child closes its output. The
// command is taken by value, so the caller's object doesn't get the pipe as its output.
CapturedRun runCapturing(Command command) {
  VantrelOS::Pipe pipe;
  command.stdout = pipe.fileHandleForWriting();
  command.start();
  // The parent must give up its own writing end after the start. While it stays open the pipe has
  // a writer, and the loop below would never see the end of the data.
  pipe.fileHandleForWriting().close();
  CapturedRun run;
  for (;;) {
    const auto bytes = pipe.fileHandleForReading().read(4096);
    if (bytes.empty()) break;
    run.output.append(bytes.begin(), bytes.end());
  }
  // Waiting comes after reading: a child with more output than the pipe holds would block on its
  // write, and a parent already waiting would block with it.
  run.exitStatus = command.wait();
  return run;
}

TEST(Command, AbsentStandardDescriptorsAreDevNull) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  Command command = sleeper();
  command.start();
  ChildGuard guard(command.pid());
  const FileIdentity devNull = identityOf("/dev/null");
  const auto descriptors = descriptorsOf(command.pid());
  for (int fd : {0, 1, 2}) EXPECT_EQ(descriptors.at(fd), devNull) << "descriptor " << fd;
  // The device alone doesn't tell the directions apart, so the access mode is checked too: input
  // is opened for reading, both outputs for writing.
  EXPECT_EQ(accessModeOf(command.pid(), 0), O_RDONLY);
  EXPECT_EQ(accessModeOf(command.pid(), 1), O_WRONLY);
  EXPECT_EQ(accessModeOf(command.pid(), 2), O_WRONLY);
}

TEST(Command, ExtraFilesFollowInOrderAndNothingElseIsInherited) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  testsupport::TemporaryDirectory dir;
  const int a = ::open((dir / "a").c_str(), O_RDWR | O_CREAT, 0600);
  const int b = ::open((dir / "b").c_str(), O_RDWR | O_CREAT, 0600);
  const int unlisted = ::open((dir / "c").c_str(), O_RDWR | O_CREAT, 0600);  // not close-on-exec
  Command command = sleeper();
  // The files are listed in the reverse of the order they were opened in, so the child's numbering
  // must follow the list: b becomes 3 and a becomes 4.
  command.extraFiles = {FileHandle(b, false), FileHandle(a, false)};
  command.start();
  ChildGuard guard(command.pid());

  const auto descriptors = descriptorsOf(command.pid());
  // Three standard descriptors and two extra files make five. The unlisted file would be a sixth
  // if the start relied on close-on-exec flags alone.
  ASSERT_EQ(descriptors.size(), 5u);
  EXPECT_EQ(descriptors.at(3), identityOf(dir / "b"));
  EXPECT_EQ(descriptors.at(4), identityOf(dir / "a"));
  // The caller's handles stay open and stay the caller's.
  EXPECT_GE(::fcntl(a, F_GETFD), 0);
  EXPECT_GE(::fcntl(b, F_GETFD), 0);
  for (int fd : {a, b, unlisted}) ::close(fd);
}

TEST(Command, RunsWithExactlyTheGivenArgumentsEnvironmentAndDirectory) {
  testsupport::TemporaryDirectory dir;
  // The shell takes the first word after the script as $0 and the next as $1. FOO contains a space
  // to show that an environment entry is passed whole.
  const std::string script = "printf '%s|%s|%s|%s' \"$0\" \"$1\" \"$FOO\" \"$(pwd)\"";
  Command command("/bin/sh", {"-c", script, "zero", "one"}, {"FOO=bar baz"}, dir.path().string());
  const CapturedRun run = runCapturing(command);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, "zero|one|bar baz|" + dir.path().string());

  // Given no arguments, env prints its environment, so two lines mean that the child has exactly
  // the two entries.
  Command env("/usr/bin/env", {}, {"A=1", "B=2"});
  EXPECT_EQ(runCapturing(env).output, "A=1\nB=2\n") << "nothing is inherited";
}

TEST(Command, RelativeExecutableIsFoundFromTheWorkingDirectory) {
  testsupport::TemporaryDirectory dir;
  testsupport::writeFile(dir / "tool", "#!/bin/sh\necho from-tool\n");
  ::chmod((dir / "tool").c_str(), 0755);
  // The path is relative to the child's directory, not the caller's, so the directory must be
  // changed before the program is executed.
  Command command("./tool", {}, {}, dir.path().string());
  EXPECT_EQ(runCapturing(command).output, "from-tool\n");
}

struct ExitCase {
  const char* name;
  std::string script;
  std::int32_t expected;
};

class CommandExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CommandExit, WaitGivesTheExitStatus) {
  Command command("/bin/sh", {"-c", GetParam().script});
  command.start();
  EXPECT_EQ(command.wait(), GetParam().expected);
}

// A normal exit gives its code, and death by a signal gives 128 plus the signal number: 128 + 9 =
// 137 and 128 + 15 = 143. In the script, $$ is the shell's own pid, so the shell itself is killed.
INSTANTIATE_TEST_SUITE_P(Statuses, CommandExit,
                         ::testing::Values(ExitCase{"success", "exit 0", 0},
                                           ExitCase{"exit_code", "exit 3", 3},
                                           ExitCase{"killed_by_signal_9", "kill -9 $$", 137},
                                           ExitCase{"killed_by_signal_15", "kill -15 $$", 143}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Command, KillNineIsReportedAs137) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  Command command = sleeper();
  command.start();
  ChildGuard guard(command.pid());
  EXPECT_EQ(command.kill(9), 0);
  EXPECT_EQ(command.wait(), 137);
  // The wait has reaped the child and its pid may be reused, so the guard must no longer act on
  // it.
  guard.release();
  try {
    // The child is already gone, so the error is the system's ECHILD and not a remembered status.
    command.wait();
    ADD_FAILURE() << "a second wait must fail";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(VantrelOS::isPOSIXError(error, ECHILD)) << error.what();
  }
}

TEST(Command, ToExitStatus) {
  struct Case {
    std::int32_t status, expected;
  };
  // These are raw wait statuses. The exit code sits in the second byte, so 0x300 gives 3, and the
  // low seven bits hold the signal. The 0x80 bit marks a core dump and must not count, so 15 with
  // it still gives 143. In 0x137f the low byte says stopped, not ended, and the value passes
  // through unchanged.
  for (const Case& c : {Case{0x300, 3}, Case{0, 0}, Case{9, 137}, Case{15 | 0x80, 143}, Case{0x137f, 0x137f}})
    EXPECT_EQ(Command::toExitStatus(c.status), c.expected) << "status " << c.status;
}

TEST(Command, BeforeStartNothingIsWaitedForOrSignalled) {
  Command command = sleeper();
  EXPECT_EQ(command.pid(), -1);
  EXPECT_EQ(command.wait(), -1);
  // An empty optional means that no signal was sent, unlike 0, which is the result of a successful
  // kill.
  EXPECT_EQ(command.kill(9), std::nullopt);
}

TEST(Command, StartsOnlyOnceAcrossCopies) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  Command command = sleeper();
  command.start();
  ChildGuard guard(command.pid());
  // Made after the start, the copy refers to the same child: it shows the same pid, refuses
  // another start and can signal the process that the original then waits for.
  Command copy = command;
  EXPECT_EQ(copy.pid(), command.pid());
  try {
    copy.start();
    ADD_FAILURE() << "a second start must fail";
  } catch (const Command::Error& error) {
    EXPECT_EQ(error, Command::Error(Command::Error::Case::processRunning));
    EXPECT_EQ(error.description(), "the process is already running");
    EXPECT_STREQ(error.what(), "the process is already running");
  }
  EXPECT_EQ(copy.kill(9), 0);
  EXPECT_EQ(command.wait(), 137);
  guard.release();
}

TEST(Command, MissingExecutableThrowsEnoentAndLeavesNoZombie) {
  // A child left over from an earlier test would make the last check of this test meaningless.
  ASSERT_TRUE(hasNoChildren());
  Command command("/nonexistent/program");
  try {
    command.start();
    ADD_FAILURE() << "start must fail";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(VantrelOS::isPOSIXError(error, ENOENT)) << error.what();
  }
  EXPECT_EQ(command.pid(), -1);
  EXPECT_TRUE(hasNoChildren());
}

struct GroupCase {
  const char* name;
  bool setPGroup;
  bool setsid;
  bool ownGroup;    // the child leads a process group of its own
  bool ownSession;  // the child leads a session of its own
};

class CommandGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(CommandGroups, SessionAndProcessGroupHold) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  const GroupCase& c = GetParam();
  Command command = sleeper();
  command.attrs.setPGroup = c.setPGroup;
  command.attrs.setsid = c.setsid;
  command.start();
  ChildGuard guard(command.pid());
  const StatFields child = statOf(command.pid());
  // Without its own group or session the child stays in the caller's, so the caller's ids are the
  // expected ones.
  EXPECT_EQ(child.processGroup, c.ownGroup ? command.pid() : ::getpgrp());
  EXPECT_EQ(child.session, c.ownSession ? command.pid() : ::getsid(0));
}

// A new session also makes its leader the leader of a new process group, so the last case expects
// both although setPGroup is false.
INSTANTIATE_TEST_SUITE_P(Attrs, CommandGroups,
                         ::testing::Values(GroupCase{"inherited", false, false, false, false},
                                           GroupCase{"new_process_group", true, false, true, false},
                                           GroupCase{"new_session", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Command, NewSessionTakesTheTerminalOnItsStandardInput) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct stat terminal {};
  ASSERT_EQ(::fstat(slave, &terminal), 0);
  Command command = sleeper();
  command.stdin = FileHandle(slave, false);
  command.attrs.setsid = true;
  command.attrs.setctty = true;
  command.start();
  ChildGuard guard(command.pid());
  // The child's controlling terminal is reported as a device number, which is compared with that
  // of the slave side.
  EXPECT_EQ(statOf(command.pid()).terminal, static_cast<long>(terminal.st_rdev));
  ::close(slave);
  ::close(master);
}

// In a forked helper that leads a session with a new terminal on its
// descriptor 0, starts a sleeper in a group of its own and reports on its
// exit status whether the terminal's foreground group is the sleeper's (0),
// the helper's own (1), another (2), or that the setup failed (3).
int foregroundGroupAfterStart(bool setForegroundPGroup) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  // Changing session and terminal would affect the whole test process, so it happens in a fork.
  // The helper leaves through _exit, which skips the exit handlers and buffered output copied from
  // the parent.
  const pid_t helper = ::fork();
  if (helper == 0) {
    // Only a session leader without a terminal can take one, so setsid comes first. Descriptor 0
    // must then be the terminal for the foreground query below.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, 0) < 0) ::_exit(3);
    Command command = sleeper();
    command.attrs.setPGroup = true;
    command.attrs.setForegroundPGroup = setForegroundPGroup;
    try {
      command.start();
    } catch (...) {
      ::_exit(3);
    }
    // The foreground group is read while the sleeper still runs. The sleeper is then killed and
    // reaped so it doesn't outlive the helper.
    const pid_t foreground = ::tcgetpgrp(0);
    command.kill(SIGKILL);
    command.wait();
    ::_exit(foreground == command.pid() ? 0 : foreground == ::getpgrp() ? 1 : 2);
  }
  ::close(slave);
  int status = 0;
  ::waitpid(helper, &status, 0);
  ::close(master);
  // A helper that didn't exit normally gives -1, which matches neither expected answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Command, ForegroundGroupTakesTheInheritedTerminal) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  EXPECT_EQ(foregroundGroupAfterStart(true), 0) << "the child's group is in the foreground";
  EXPECT_EQ(foregroundGroupAfterStart(false), 1) << "the foreground is left alone";
}

TEST(Command, ForegroundGroupWithoutTerminalStillStarts) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  // No standard input is set, so descriptor 0 is /dev/null and has no foreground group to change.
  // The start must go on regardless and still make the process group.
  Command command = sleeper();
  command.attrs.setForegroundPGroup = true;
  command.attrs.setPGroup = true;
  command.start();
  ChildGuard guard(command.pid());
  EXPECT_EQ(statOf(command.pid()).processGroup, command.pid());
}

TEST(Command, UserAndGroupIdsAreApplied) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  NARVO_REQUIRE_ROOT();
  Command command = sleeper();
  command.attrs.uid = 65534;
  command.attrs.gid = 65533;
  command.start();
  ChildGuard guard(command.pid());
  // The four numbers are the real, effective, saved and filesystem ids. All must change, because a
  // saved id of root would let the child switch back.
  EXPECT_EQ(statusField(command.pid(), "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(statusField(command.pid(), "Gid"), "65533\t65533\t65533\t65533");
}

TEST(Command, RefusedStepsAfterChangingUserAreReported) {
  NARVO_REQUIRE_ROOT();
  testsupport::TemporaryDirectory dir;
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  // Root could enter this directory but user 65534 can't, so EACCES shows that the directory is
  // changed after the user id.
  Command command("/bin/true", {}, {}, (dir / "private").string());
  command.attrs.uid = 65534;
  try {
    command.start();
    ADD_FAILURE() << "start must fail";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(VantrelOS::isPOSIXError(error, EACCES)) << error.what();
  }
  EXPECT_TRUE(hasNoChildren());
}

TEST(Command, CurrentEnvironmentListsTheProcessEnvironment) {
  ::setenv("NARVO_PROCESS_TEST", "a=b", 1);
  const auto entries = Command::currentEnvironment();
  // The value itself contains an equals sign, so the entry must be name, first equals sign and the
  // untouched rest.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "NARVO_PROCESS_TEST=a=b"), entries.end());
  ::unsetenv("NARVO_PROCESS_TEST");
}

}  // namespace
