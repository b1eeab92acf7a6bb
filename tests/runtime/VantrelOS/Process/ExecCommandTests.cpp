/*
 * Tests the C function exec_command directly: the descriptor table it builds, the errors it
 * reports and the signal state it leaves in child and caller. The mapping tests place known files
 * at fixed low descriptors, start a sleeper and compare the child's whole table with the expected
 * one. Those fixed numbers matter, because the layouts are chosen so that sources, targets and the
 * function's own error channel can collide. Failed starts must return -1 with the child's errno,
 * leave the pid variable alone and leave no child to reap.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CShim/exec_command/exec_command.h"
#include "ProcessInspection.h"
#include "TestSupport.h"

using namespace processtests;

namespace {

// A statically linked sleeper: it opens nothing on its way to sleeping, so
// its descriptor table is exactly what the start left it.
char* const kSleepArgv[] = {const_cast<char*>(kStaticSleeper), const_cast<char*>("sleep"),
                            const_cast<char*>("30"), nullptr};
// The list holds only its terminator, so the child starts with an empty environment.
char* const kNoEnvironment[] = {nullptr};

// Puts an open file at a fixed descriptor number for the length of a test,
// and puts back whatever was there before.
class DescriptorAt {
 public:
  DescriptorAt(int target, const std::filesystem::path& file) : target_(target) {
    // The old descriptor is parked at 100 or above, out of the way of the low numbers used by the
    // tests. If the target wasn't open this gives -1, and the destructor then only closes the
    // target.
    saved_ = ::fcntl(target, F_DUPFD_CLOEXEC, 100);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    // When the target is the lowest free number, open returns it directly. Closing it then would
    // undo the placement, so the copy and close apply only to a different number.
    if (fd != target) {
      ::dup2(fd, target);
      ::close(fd);
    }
  }
  ~DescriptorAt() {
    if (saved_ >= 0) {
      ::dup2(saved_, target_);
      ::close(saved_);
    } else {
      ::close(target_);
    }
  }
  // A copy would restore the same descriptor twice and close a number that may have been reused in
  // between.
  DescriptorAt(const DescriptorAt&) = delete;
  DescriptorAt& operator=(const DescriptorAt&) = delete;

 private:
  int target_;
  int saved_;
};

struct MappingCase {
  const char* name;
  std::vector<int> sources;  // caller descriptors; 3 holds file A, 4 file B, -2 stands for /dev/null
  std::string expected;      // per child descriptor: 'A', 'B' or 'N' (/dev/null)
};

class ExecCommandMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ExecCommandMapping, ChildGetsExactlyTheAskedDescriptors) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  const MappingCase& testCase = GetParam();
  testsupport::TemporaryDirectory dir;
  const DescriptorAt fileA(3, dir / "a");
  const DescriptorAt fileB(4, dir / "b");
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Numbers 3 and 4 are taken by the two files, so a lower result would mean that a standard
  // descriptor was closed and the layouts below don't hold.
  ASSERT_GE(devNull, 5);
  std::vector<int> fds;
  for (int source : testCase.sources) fds.push_back(source == -2 ? devNull : source);

  exec_command_attrs attrs;
  exec_command_attrs_init(&attrs);
  pid_t pid = -1;
  ASSERT_EQ(exec_command(&pid, kStaticSleeper, kSleepArgv, kNoEnvironment, fds.data(),
                         static_cast<int>(fds.size()), nullptr, &attrs),
            0)
      << std::strerror(errno);
  ChildGuard guard(pid);

  const std::map<char, FileIdentity> identities = {
      {'A', identityOf(dir / "a")}, {'B', identityOf(dir / "b")}, {'N', identityOf("/dev/null")}};
  // The position in the string is the child's descriptor number: "NNNBA" expects file B at 3 and
  // file A at 4.
  std::map<int, FileIdentity> expected;
  for (std::size_t i = 0; i < testCase.expected.size(); ++i)
    expected[static_cast<int>(i)] = identities.at(testCase.expected[i]);
  // Nothing beyond the asked descriptors survives execve: not the error
  // channel, not the copies, not the caller's other descriptors.
  EXPECT_EQ(descriptorsOf(pid), expected);
  ::close(devNull);
}

// In the swapped case, copying 4 onto 3 directly would destroy file A before it reaches 4, so the
// sources must be copied aside first. In the in-place case source and target are equal, and the
// descriptor must still be open after execve. The layout with eight targets fills 5 to 7, numbers
// above both files, where the function's own descriptors could otherwise sit.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExecCommandMapping,
    ::testing::Values(MappingCase{"swapped", {-2, -2, -2, 4, 3}, "NNNBA"},
                      MappingCase{"in_place", {-2, -2, -2, 3, 4}, "NNNAB"},
                      MappingCase{"one_source_twice", {-2, -2, -2, 3, 3}, "NNNAA"},
                      MappingCase{"targets_above_every_source", {3, 3, 3, 4, 3, 4, 3, 4}, "AAABABAB"},
                      MappingCase{"standard_descriptors_only", {-2, -2, -2}, "NNN"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* executable;
  const char* directory;
  std::vector<int> fds;
  int expectedErrno;
};

class ExecCommandFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExecCommandFailure, ReportsTheChildsErrorAndLeavesNoZombie) {
  const FailureCase& testCase = GetParam();
  testsupport::TemporaryDirectory dir;
  const DescriptorAt fileA(3, dir / "a");
  ASSERT_TRUE(hasNoChildren());

  exec_command_attrs attrs;
  exec_command_attrs_init(&attrs);
  char* const argv[] = {const_cast<char*>(testCase.executable), nullptr};
  // An arbitrary value that must survive the call, to show that nothing is stored on failure.
  pid_t pid = 12345;
  std::vector<int> fds = testCase.fds;
  // Cleared so that an errno left by an earlier call can't pass for the expected one.
  errno = 0;
  EXPECT_EQ(exec_command(&pid, testCase.executable, argv, kNoEnvironment, fds.data(),
                         static_cast<int>(fds.size()), testCase.directory, &attrs),
            -1);
  EXPECT_EQ(errno, testCase.expectedErrno) << std::strerror(errno);
  EXPECT_EQ(pid, 12345) << "no pid is stored for a failed start";
  EXPECT_TRUE(hasNoChildren()) << "the failed child must be reaped";
  // The error travels on its own channel, never through a caller's file.
  EXPECT_EQ(testsupport::readFile(dir / "a"), "");
}

// A missing program and a missing directory both give ENOENT, so the second case uses an existing
// program. The passwd file has no execute permission, which stops even root. Descriptor 987 is
// expected not to be open, and the failure to copy it must be reported like a failed exec.
INSTANTIATE_TEST_SUITE_P(
    Failures, ExecCommandFailure,
    ::testing::Values(
        FailureCase{"missing_executable", "/nonexistent/program", nullptr, {3, 3, 3}, ENOENT},
        FailureCase{"missing_directory", "/bin/true", "/nonexistent/dir", {3, 3, 3}, ENOENT},
        FailureCase{"not_executable", "/etc/passwd", nullptr, {3, 3, 3}, EACCES},
        FailureCase{"bad_source_descriptor", "/bin/true", nullptr, {3, 3, 3, 987}, EBADF},
        // More targets than the largest source: the error
        // channel must not sit where a target goes.
        FailureCase{
            "targets_above_every_source", "/nonexistent/program", nullptr, {3, 3, 3, 3, 3, 3}, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecCommand, ChildStartsWithDefaultSignalsAndCallerKeepsItsMask) {
  NARVO_REQUIRE_STATIC_SLEEPER();
  sigset_t usr1, previousMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked and ignored signals both survive execve. One signal is blocked and another ignored
  // here, so the child shows zeros only if the start resets both.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previousAction), 0);

  exec_command_attrs attrs;
  exec_command_attrs_init(&attrs);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[] = {devNull, devNull, devNull};
  pid_t pid = -1;
  const int rc = exec_command(&pid, kStaticSleeper, kSleepArgv, kNoEnvironment, fds, 3, nullptr, &attrs);
  ::close(devNull);

  sigset_t after;
  // This stores the mask found after the call while putting the old one back. The restore comes
  // before the assertion on the result, so a failed start doesn't leave later tests with changed
  // signals.
  pthread_sigmask(SIG_SETMASK, &previousMask, &after);
  sigaction(SIGUSR2, &previousAction, nullptr);
  ASSERT_EQ(rc, 0);
  ChildGuard guard(pid);

  // Each hexadecimal digit covers four signals, so sixteen zeros mean that none of the 64 is
  // blocked.
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1) << "the caller's mask is restored";
  // Signals that the caller hadn't blocked must not stay blocked after the call either.
  EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
}

TEST(ExecCommand, AttrsInitLeavesIdsUnchanged) {
  exec_command_attrs attrs;
  // Filling the struct with a nonzero pattern first exposes a field that init forgets, which
  // zeroed memory would hide.
  std::memset(&attrs, 0x55, sizeof(attrs));
  exec_command_attrs_init(&attrs);
  EXPECT_EQ(attrs.uid, -1);
  EXPECT_EQ(attrs.gid, -1);
  // An untouched field would still hold the pattern and make this sum nonzero. The ids are checked
  // apart because their neutral value is -1, as 0 would mean root.
  EXPECT_EQ(attrs.setpgid + attrs.pgid + attrs.setctty + attrs.ctty + attrs.setsid + attrs.pdeath_signal +
                attrs.setfgpgrp,
            0);
}

}  // namespace
