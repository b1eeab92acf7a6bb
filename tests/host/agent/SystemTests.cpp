/*
 * Exercises the agent's calls that act on the guest as a whole: environment, kernel parameters,
 * clock, signals, filesystem controls and emulators. Refusals are compared as status codes through
 * statusOf, while effects are checked by commands run inside the guest. The emulator test also
 * looks at the host's own table, and an object on its stack cleans up there.
 */
#include <signal.h>

#include <chrono>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace {

using agenttests::accept;
using agenttests::AgentGuest;
using agenttests::readUntil;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

using AgentSystem = AgentGuest;

// Gives ok when the call returns. Only an RPCError becomes a code; an exception of another type
// passes through and fails the test.
StatusCode statusOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RPCError& error) {
    return error.code();
  }
  return StatusCode::ok;
}

TEST_F(AgentSystem, EnvironmentAndKernelParameters) {
  EXPECT_EQ(agent->getenv("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  agent->setenv("NARVO_TEST", "");
  EXPECT_EQ(agent->getenv("NARVO_TEST"), "");
  // An unset variable reads as the empty string, just like one set to nothing, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(agent->getenv("NARVO_UNSET"), "");

  agent->sysctl({{"net.ipv4.ip_forward", "1"}});
  EXPECT_EQ(inGuest({"cat", "/proc/sys/net/ipv4/ip_forward"}), "1\n");
  // Outside the guest's own namespaces a parameter would change the host.
  EXPECT_EQ(statusOf([&] { agent->sysctl({{"kernel.pid_max", "4096"}}); }), StatusCode::permissionDenied);
  // The name begins with the permitted "net" but would climb out of that directory as a path, so
  // it is refused as malformed.
  EXPECT_EQ(statusOf([&] { agent->sysctl({{"net/../../kernel", "1"}}); }), StatusCode::invalidArgument);
}

TEST_F(AgentSystem, ClockIsTheHostsAndIsNotSetFromTheGuest) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The time is split into whole seconds and the microseconds left over: 12.25 s gives 12 and
  // 250000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  EXPECT_EQ(statusOf([&] { agent->setTime(seconds.count(), static_cast<std::int32_t>(micros.count())); }),
            StatusCode::ok);
  // An hour ahead is a valid time that the guest may not set, hence failedPrecondition; the
  // 1000000 microseconds below make a full second and are an invalid argument whatever the clock
  // says.
  EXPECT_EQ(statusOf([&] { agent->setTime(seconds.count() + 3600, 0); }), StatusCode::failedPrecondition);
  EXPECT_EQ(statusOf([&] { agent->setTime(seconds.count(), 1000000); }), StatusCode::invalidArgument);
}

TEST_F(AgentSystem, KillEveryProcessThenSync) {
  ASSERT_NO_FATAL_FAILURE(startIdleContainer("c1"));
  // As with kill(2), the pid -1 addresses every process the caller may signal, which includes the
  // container's.
  EXPECT_EQ(agent->kill(-1, SIGKILL), 0);
  EXPECT_EQ(agent->waitProcess("c1", "c1", 30).exitCode, 128 + SIGKILL);
  agent->deleteProcess("c1", "c1");
  agent->sync();
  // The agent itself lives on.
  EXPECT_FALSE(agent->getenv("PATH").empty());
}

TEST_F(AgentSystem, FilesystemControlsOnTheContainerRoot) {
  mountContainerRoot("c1");
  // The thaw follows at once because writes to a frozen filesystem block, and the trim comes after
  // it.
  agent->filesystemOperation(Vantrel::FilesystemOperation::freeze, rootfsPath("c1"));
  agent->filesystemOperation(Vantrel::FilesystemOperation::thaw, rootfsPath("c1"));
  agent->filesystemOperation(Vantrel::FilesystemOperation::trim, rootfsPath("c1"));
  // Nothing is frozen any more, so a second thaw is refused.
  EXPECT_EQ(
      statusOf([&] { agent->filesystemOperation(Vantrel::FilesystemOperation::thaw, rootfsPath("c1")); }),
      StatusCode::invalidArgument);
}

}  // namespace

namespace {

// A sandbox's binfmt_misc table is its own; should that ever fail, the
// test's registration on the host is removed whatever happens.
class EmulatorRegistration {
 public:
  // The process id keeps the names of test programs running at the same time apart.
  EmulatorRegistration()
      : name_("narvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand())) {}
  // The mount happens in a mount namespace of its own and vanishes with the shell. Writing -1 to
  // an entry's file removes the entry; when there is none, as expected, nothing is done.
  ~EmulatorRegistration() {
    testsupport::runCommand({"unshare", "-m", "sh", "-c",
                             "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && "
                             "if [ -e /proc/sys/fs/binfmt_misc/" +
                                 name_ + " ]; then echo -1 > /proc/sys/fs/binfmt_misc/" + name_ + "; fi"});
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST_F(AgentSystem, EmulatorRegisteredWithBinfmtMiscRunsMatchingFiles) {
  NARVO_REQUIRE_PROGRAM("unshare");
  // Declared before the emulator is set up, so the destructor cleans up however the test ends.
  EmulatorRegistration registration;
  const std::string extension = "nt" + std::to_string(::getpid());
  // Type "E" matches by file extension, given without its dot in the field that otherwise holds
  // the magic bytes: with pid 42, "nt42" matches /tmp/script.nt42.
  agent->setupEmulator("/bin/sh", VantrelOS::Binfmt::Entry{registration.name(), "E", "", extension, "", ""});
  // The script has no #! line, so the kernel finds its interpreter by the extension; mode 0755
  // lets it be executed.
  agent->writeFile("/tmp/script." + extension, {'e', 'c', 'h', 'o', ' ', 'r', 'a', 'n', '\n'},
                   {false, false, true}, 0755);
  EXPECT_EQ(inGuest({"/tmp/script." + extension}), "ran\n");
  EXPECT_EQ(statusOf([&] {
              agent->setupEmulator("/bin/sh",
                                   VantrelOS::Binfmt::Entry{registration.name(), "E", "", extension, "", ""});
            }),
            StatusCode::alreadyExists);
  // A colon separates the fields of a binfmt_misc registration, so one inside the name would shift
  // those after it.
  EXPECT_EQ(
      statusOf([&] {
        agent->setupEmulator("/bin/sh", VantrelOS::Binfmt::Entry{"bad:name", "E", "", extension, "", ""});
      }),
      StatusCode::invalidArgument);
  // The guest's table is its own: the host's never shows the entry.
  EXPECT_EQ(testsupport::runCommand({"unshare", "-m", "sh", "-c",
                                     "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && "
                                     "test ! -e /proc/sys/fs/binfmt_misc/" +
                                         registration.name()})
                .exitStatus,
            0);
  // "removed" is printed only if the write succeeded, which shows that the entry was in the
  // guest's table.
  EXPECT_EQ(
      inGuest({"sh", "-c", "echo -1 > /proc/sys/fs/binfmt_misc/" + registration.name() + " && echo removed"}),
      "removed\n");
}

}  // namespace
