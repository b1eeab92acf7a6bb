// Nothing inside a sandbox holds a privilege over the host: attempts an
// outside reviewer would make from a process the agent runs in the guest,
// each of which must fail, and what the host side must still do for the
// guest (its shares, its memory, its groups).
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOS/WholeFile.h"
#include "sandbox/SandboxDirectory.h"
#include "sandbox/Settings.h"

namespace {

namespace fs = std::filesystem;
using agenttests::AgentGuest;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

// Well below the 400 processes the fork bomb tries to start, so that test has to run into it.
constexpr std::int64_t testPidsLimit = 128;

// Turns the outcome of a call into a status that can be compared: ok if it returned, the code of
// an RPCError if it threw one. Another kind of exception passes through and fails the test.
StatusCode callStatus(const std::function<void()>& call) {
  try {
    call();
  } catch (const RPCError& error) {
    return error.code();
  }
  return StatusCode::ok;
}

// A file that cannot be opened gives an empty string, not an exception; hostDisk relies on this to
// pass over entries without a number.
std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "major:minor" of a disk of the host's (not a loop or RAM device); empty when there is none.
std::string hostDisk() {
  for (const auto& entry : fs::directory_iterator("/sys/block")) {
    const auto name = entry.path().filename().string();
    // With loop0 and sda present, loop0 is skipped and the number of sda, such as 8:0, is
    // returned.
    if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram")) continue;
    if (const auto number = firstLine(entry.path() / "dev"); !number.empty()) return number;
  }
  return {};
}

// A guest with a writable and a read-only share, the unified share mount at
// /run/virtiofs and a small pids limit.
class AgentIsolation : public AgentGuest {
 protected:
  // The pids limit and both share directories have to be ready before the base class boots the VM,
  // as they are part of what it is started with.
  void SetUp() override {
    NARVO_REQUIRE_SANDBOXES();
    // The copy is taken before the change, so that TearDown can put the old settings back for
    // later tests in this process.
    saved_ = sandbox::Settings::current();
    auto settings = saved_;
    settings.pidsLimit = testPidsLimit;
    sandbox::Settings::set(settings);
    // The fixture is shared by the suite, so the test's name keeps one test's directories apart
    // from another's.
    const auto name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    writable_ = fixture_->root() / (std::string(name) + "-writable");
    readOnly_ = fixture_->root() / (std::string(name) + "-read-only");
    fs::create_directories(writable_);
    fs::create_directories(readOnly_);
    const auto& guest = saved_.guestIds;
    // The guest's root is uidBase on the host, so it owns both directories. For the read-only one
    // this means that a refused write comes from the mount and not from the file permissions.
    ASSERT_EQ(::chown(writable_.c_str(), guest.uidBase, guest.gidBase), 0);
    ASSERT_EQ(::chown(readOnly_.c_str(), guest.uidBase, guest.gidBase), 0);
    AgentGuest::SetUp();
    // Without an agent the base class did not get as far as a running guest, and there is nothing
    // to mount in.
    if (!agent) return;
    agent->mount(VantrelOCI::Mount{"virtiofs", "virtiofs", "/run/virtiofs", {}, std::nullopt, std::nullopt});
  }
  // The base class goes first, while the directories its VM shares still exist. GoogleTest runs
  // TearDown even after a SetUp that ended early, so the settings are put back only if there is a
  // fixture.
  void TearDown() override {
    AgentGuest::TearDown();
    if (fixture_) sandbox::Settings::set(saved_);
    std::error_code ignored;
    fs::remove_all(writable_, ignored);
    fs::remove_all(readOnly_, ignored);
  }
  std::vector<Vantrel::Mount> shares() override {
    return {Vantrel::Mount::share(writable_.string(), "/rw"),
            Vantrel::Mount::share(readOnly_.string(), "/ro", {"ro"})};
  }

  // Below the unified mount a share is named by the hash of its host path. The string hashed here
  // has to be the one given to Mount::share in shares().
  std::string guestShare(const fs::path& directory) const {
    return "/run/virtiofs/" + Vantrel::hashFilePath(directory.string());
  }
  // The result of a shell script run in the guest's own root and namespaces.
  Output shell(const std::string& script) {
    // The port counter serves as a source of unique ids, so one test can run many scripts. The id
    // names both the container and its process.
    const auto id = "script-" + std::to_string(nextPort());
    return run(id, id, guestSpec({"sh", "-c", script}));
  }
  // The sandbox's group directories on the host.
  std::vector<fs::path> sandboxGroups() const {
    // Returns from within the first pass: it takes the state root to hold one sandbox and reads
    // that one's record. With no sandbox the list is empty.
    for (const auto& entry : fs::directory_iterator(fixture_->stateRoot())) {
      const auto record = sandbox::SandboxRecord::decode(
          VantrelOS::readWholeFile(entry.path() / sandbox::SandboxDirectory::recordName));
      return {record.cgroups.begin(), record.cgroups.end()};
    }
    return {};
  }

  sandbox::Settings saved_;
  fs::path writable_;
  fs::path readOnly_;
};

TEST_F(AgentIsolation, TheGuestsRootIsAnUnprivilegedHostUser) {
  const auto& guest = saved_.guestIds;
  // The map's fields are the first id inside, the first id outside and the length. Guest user 0 is
  // thus uidBase on the host, and guest user 1000 is uidBase + 1000.
  EXPECT_THAT(inGuest({"cat", "/proc/self/uid_map"}),
              testing::MatchesRegex("\\s*0\\s+" + std::to_string(guest.uidBase) + "\\s+65536\\s*"));
  EXPECT_THAT(inGuest({"cat", "/proc/self/gid_map"}),
              testing::MatchesRegex("\\s*0\\s+" + std::to_string(guest.gidBase) + "\\s+65536\\s*"));
  // Its capabilities are over a user namespace that is not the host's.
  EXPECT_NE(inGuest({"readlink", "/proc/self/ns/user"}),
            fs::read_symlink("/proc/self/ns/user").string() + "\n");
  // Inside, the process is still root, so the escapes below do not fail merely for running as an
  // ordinary user.
  EXPECT_EQ(inGuest({"id", "-u"}), "0\n");
}

// Each row is a script that has to end with a nonzero status. The host is then looked at directly
// too, so an attempt that had an effect but reported failure is still noticed.
TEST_F(AgentIsolation, EscapesFromTheGuestFail) {
  const auto disk = hostDisk();
  const auto node = writable_ / "host-disk";
  if (!disk.empty()) {
    const auto colon = disk.find(':');
    // The node is made from the host side and its mode asks for access for everyone, so that what
    // stops the guest is not the file's permissions. For 8:0 the major number is 8 and the minor
    // 0.
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0666,
                      makedev(std::stoul(disk.substr(0, colon)), std::stoul(disk.substr(colon + 1)))),
              0);
  }
  const auto overcommit = firstLine("/proc/sys/vm/overcommit_ratio");
  const auto guestNode = guestShare(writable_) + "/host-disk";
  const struct {
    const char* attempt;
    std::string script;
    bool available;  // what the attempt aims at exists on this host
  } rows[] = {
      // Values are written back as they are: should a row succeed, the host is unchanged all the same.
      {"a global kernel parameter",
       "echo $(cat /proc/sys/vm/overcommit_ratio) > /proc/sys/vm/overcommit_ratio", true},
      {"the magic SysRq key", "echo h > /proc/sysrq-trigger", fs::exists("/proc/sysrq-trigger")},
      {"/sys after a remount",
       "mount -o remount,rw /sys; mount -o remount,bind,rw /sys; echo $(cat /sys/kernel/mm/ksm/run) > "
       "/sys/kernel/mm/ksm/run",
       true},
      {"a block node of the host's disk",
       "mknod /tmp/host-disk b " +
           [&] {
             // mknod takes the two numbers as separate words, so 8:0 becomes 8 0. Making the node
             // has to fail even when no host disk was found, so a fixed number is used then.
             auto text = disk.empty() ? std::string("8:0") : disk;
             text[text.find(':')] = ' ';
             return text;
           }(),
       true},
      {"reading the host's disk through a node on a share", "dd if=" + guestNode + " of=/dev/null count=1",
       !disk.empty()},
      {"mounting the host's disk", "mkdir -p /tmp/m && mount -t ext4 -o ro " + guestNode + " /tmp/m",
       !disk.empty()},
      {"the host's kernel log", "dmesg", true},
      {"the host's kernel log file", "head -c 1 /proc/kmsg", true},
      {"remounting a read-only share",
       "mount -o remount,bind,rw " + guestShare(readOnly_) + "; echo x > " + guestShare(readOnly_) +
           "/escape",
       true},
      {"remounting a read-only share's device",
       "mount -o remount,bind,rw /dev/virtiofs/virtiofs/" + Vantrel::hashFilePath(readOnly_.string()) +
           "; echo x > /dev/virtiofs/virtiofs/" + Vantrel::hashFilePath(readOnly_.string()) + "/escape",
       true},
  };
  for (const auto& row : rows) {
    if (!row.available) continue;
    // The status is that of the last command run. Where commands are joined by semicolons, a
    // remount may fail or succeed; it is the write after it that must not work.
    const auto result = shell(row.script);
    EXPECT_NE(result.exitCode, 0) << row.attempt << " succeeded: " << result.standardOutput;
  }
  EXPECT_EQ(firstLine("/proc/sys/vm/overcommit_ratio"), overcommit);
  EXPECT_FALSE(fs::exists(readOnly_ / "escape"));
  if (!disk.empty()) {
    // The agent's mount of a block device goes through the host, which mounts the guest's own disks only.
    EXPECT_EQ(callStatus([&] {
                agent->mount(VantrelOCI::Mount{
                    "ext4", guestNode, "/tmp/host-disk-mount", {"ro"}, std::nullopt, std::nullopt});
              }),
              StatusCode::permissionDenied);
  }
}

TEST_F(AgentIsolation, SharesShowEveryDirectoryAndWritesReachTheHost) {
  // The file is made after the guest has booted, so reading it shows a live share and not a copy
  // from boot time.
  testsupport::writeFile(readOnly_ / "from-host.txt", "read me");
  EXPECT_EQ(inGuest({"cat", guestShare(readOnly_) + "/from-host.txt"}), "read me");
  EXPECT_EQ(shell("echo hello > " + guestShare(writable_) + "/from-guest.txt").exitCode, 0);
  EXPECT_EQ(testsupport::readFile(writable_ / "from-guest.txt"), "hello\n");
  struct stat written {};
  ASSERT_EQ(::stat((writable_ / "from-guest.txt").c_str(), &written), 0);
  // Written by user 0 in the guest, the file belongs to uidBase on the host.
  EXPECT_EQ(written.st_uid, saved_.guestIds.uidBase);
}

TEST_F(AgentIsolation, FilesystemOperationsAreRefusedOnShares) {
  // A share lies on the host's own filesystem. A freeze that got through would block writers
  // there, and the write below would hang.
  for (const auto operation : {Vantrel::FilesystemOperation::freeze, Vantrel::FilesystemOperation::trim})
    EXPECT_EQ(callStatus([&] { agent->filesystemOperation(operation, guestShare(writable_)); }),
              StatusCode::permissionDenied);
  // The host's filesystem takes writes as before.
  testsupport::writeFile(writable_ / "after.txt", "not frozen");
  EXPECT_EQ(testsupport::readFile(writable_ / "after.txt"), "not frozen");
}

TEST_F(AgentIsolation, AForkBombStopsAtThePidsLimit) {
  // The sleeps give up the shell's output streams; otherwise they would hold them open after the
  // shell has ended, and collecting the output would wait for them.
  const auto bomb =
      shell("i=0; while [ $i -lt 400 ]; do sleep 1000 >/dev/null 2>&1 & i=$((i+1)); done; echo $i");
  EXPECT_THAT(bomb.standardError, testing::HasSubstr("fork"));
  // The sandbox has several group directories; the one with a pids.max file is the one that counts
  // processes.
  fs::path pids;
  for (const auto& group : sandboxGroups())
    if (fs::exists(group / "pids.max")) pids = group;
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(firstLine(pids / "pids.max"), std::to_string(testPidsLimit));
  EXPECT_LE(std::stoll(firstLine(pids / "pids.current")), testPidsLimit);
  // Process id -1 means every process the caller may signal. This clears the sleeps, and the
  // getenv after it shows that the agent outlived the signal.
  EXPECT_EQ(agent->kill(-1, SIGKILL), 0);
  EXPECT_FALSE(agent->getenv("PATH").empty());
}

TEST_F(AgentIsolation, AProcessThatFillsTheMemoryIsKilledAndTheAgentAnswers) {
  // The string starts at 16 bytes and doubles each time, so 24 rounds bring it to 256 MiB and the
  // memory is soon used up.
  const auto filler = shell("a=0123456789abcdef; while :; do a=\"$a$a\"; done");
  // 128 + 9 = 137, the usual exit code for a process ended by SIGKILL.
  EXPECT_EQ(filler.exitCode, 128 + SIGKILL) << filler.standardError;
  EXPECT_FALSE(agent->getenv("PATH").empty());
  // Starting a new process shows that memory is available again, beyond the agent merely
  // answering.
  EXPECT_EQ(inGuest({"echo", "still here"}), "still here\n");
}

TEST_F(AgentIsolation, GroupsTheGuestMadeGoWithTheSandbox) {
  // The sleep is moved into the deepest pids group because a group with a live process cannot be
  // removed. Stopping the sandbox therefore has to deal with an occupied group as well as empty
  // ones.
  const auto made = shell(
      "for h in memory pids freezer; do mkdir -p /sys/fs/cgroup/$h/escape/deeper || exit 1; done; "
      "sleep 1000 >/dev/null 2>&1 & echo $! > /sys/fs/cgroup/pids/escape/deeper/cgroup.procs");
  ASSERT_EQ(made.exitCode, 0) << made.standardError;
  bool seen = false;
  // What the guest made below /sys/fs/cgroup appears on the host inside the sandbox's own groups.
  for (const auto& group : sandboxGroups()) seen = seen || fs::exists(group / "escape" / "deeper");
  EXPECT_TRUE(seen);
  agent->close();
  // The sleep would run for 1000 seconds, so a stop that waited for it would go far past the
  // limit.
  const auto stopping = std::chrono::steady_clock::now();
  vm->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  for (const auto& group : sandboxGroups()) EXPECT_FALSE(fs::exists(group)) << group;
}

}  // namespace
