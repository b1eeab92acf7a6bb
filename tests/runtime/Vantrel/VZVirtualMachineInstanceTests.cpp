// The framework backend end to end: sandboxes of the test guest booted,
// dialled, paused, attached to disks, shares and networks, and stopped with
// nothing left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "GuestVM.h"
#include "VMTestSupport.h"
#include "Vantrel/NATInterface.h"
#include "Vantrel/VZInstanceExtension.h"
#include "Vantrel/VmnetNetwork.h"
#include "VantrelOS/WholeFile.h"
#include "sandbox/Settings.h"

using namespace vmtests;
using Vantrel::Mount;
using Vantrel::VirtualMachineInstanceState;
using namespace std::chrono_literals;

namespace {

using VZVirtualMachineInstanceTest = testsupport::SandboxTest;

// Reads one control file from the layout with a directory per controller. The trailing newline is
// cut so the value can be compared with std::to_string.
std::string cgroupValue(const std::string& controller, const std::string& parent, const std::string& id,
                        const std::string& file) {
  auto text =
      VantrelOS::readWholeFile(std::filesystem::path("/sys/fs/cgroup") / controller / parent / id / file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Follows one VM through its whole life: made, started, reached over vsock in both directions,
// measured against its cgroups, and stopped. Calls that do not fit the current state must fail
// without changing it.
TEST_F(VZVirtualMachineInstanceTest, BootsServesVsockAndStops) {
  const auto bootLog = fixture_->root() / "boot.log";
  auto configuration = guestConfiguration({}, {}, bootLog);
  // 64 processors and 1 << 50 bytes (1 PiB) ask for more than an ordinary host has, so the limits
  // come into play.
  configuration.cpus = 64;
  configuration.memoryInBytes = 1ull << 50;
  auto vm = makeGuest(*fixture_, configuration, {"--hello", "6000"});
  // The host's processors and memory bound what a VM gets.
  EXPECT_EQ(vm->configuration().cpus, std::min<std::int64_t>(64, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const auto physical = std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * std::uint64_t(::sysconf(_SC_PAGESIZE));
  // The memory is compared within 64 MiB, not exactly.
  EXPECT_NEAR(double(vm->configuration().memoryInBytes), double(physical), double(64ull << 20));
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::stopped);
  EXPECT_TRUE(vm->vmQueue().label().starts_with("com.veduv.vantrel.vzvm."));

  // The listener must exist before the start, because the guest dials port 6000 as soon as it
  // runs.
  auto hellos = vm->listen(6000);
  vm->start();
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::running);

  // The guest dialled the host's port as soon as it ran, as process 1 of its own namespace.
  auto hello = nextWithin30Seconds(*hellos);
  ASSERT_TRUE(hello);
  // "hello 1" and its newline are 8 bytes; the 1 is the guest's process id.
  EXPECT_EQ(readFor(hello->fileDescriptor(), 30s, 8), "hello 1\n");
  hello->close();
  hellos->finish();

  // A second start is refused and leaves the VM running, as the dial that follows shows.
  EXPECT_VANTREL_ERROR(vm->start(), invalidState, "virtual machine is not stopped running");

  auto echo = vm->dial(5000);
  writeText(echo.fileDescriptor(), "ping");
  EXPECT_EQ(readFor(echo.fileDescriptor(), 30s, 4), "ping");
  echo.close();
  EXPECT_EQ(guestCommand(*vm, "pid"), "1");
  auto agent = vm->dialAgent();
  ASSERT_TRUE(agent);
  agent->close();
  // A port nobody listens on gives the same error as a VM that is not running, so the code alone
  // does not tell the two apart.
  EXPECT_VANTREL_ERROR(vm->dial(5999), internalError, "failed to dial vsock port");

  // Its own groups hold the processors and memory it was given.
  const auto id = vm->vzVirtualMachine().identifier();
  // Hosts without a separate memory controller directory skip these checks.
  if (std::filesystem::exists("/sys/fs/cgroup/memory")) {
    // The limit is the memory rounded up to a whole MiB: 3,000,000 bytes would become 3,145,728,
    // and an exact multiple stays as it is.
    EXPECT_EQ(cgroupValue("memory", fixture_->cgroupParent(), id, "memory.limit_in_bytes"),
              std::to_string((vm->configuration().memoryInBytes + (1ull << 20) - 1) & ~((1ull << 20) - 1)));
    // The quota is 100000 microseconds for each processor, so 4 processors give 400000. With the
    // kernel's usual period of 100000 that is 4 full processors.
    EXPECT_EQ(cgroupValue("cpu", fixture_->cgroupParent(), id, "cpu.cfs_quota_us"),
              std::to_string(vm->configuration().cpus * 100000));
  }
  EXPECT_THAT(testsupport::readFile(bootLog), testing::HasSubstr("narvo test guest: ready as pid 1"));

  vm->stop();
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::stopped);
  EXPECT_VANTREL_ERROR(vm->stop(), invalidState, "vm is not running");
  EXPECT_VANTREL_ERROR(vm->dial(5000), internalError, "failed to dial vsock port");
}

// The connection is opened before the pause and kept across it, to show that pausing neither
// breaks it nor loses what was written.
TEST_F(VZVirtualMachineInstanceTest, APausedGuestStopsAnsweringUntilResumed) {
  auto vm = makeGuest(*fixture_, guestConfiguration());
  vm->start();
  auto echo = vm->dial(5000);
  writeText(echo.fileDescriptor(), "a");
  EXPECT_EQ(readFor(echo.fileDescriptor(), 30s, 1), "a");

  vm->pause();
  // The instance has no state of its own for a paused VM and reports unknown. Stop and dial
  // therefore refuse it, and it has to be resumed before it can be stopped.
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::unknown);
  // The write succeeds although the guest is frozen: the byte waits in a buffer.
  writeText(echo.fileDescriptor(), "b");
  EXPECT_EQ(readFor(echo.fileDescriptor(), 300ms, 1), "") << "a paused guest answered";
  EXPECT_VANTREL_ERROR(vm->stop(), invalidState, "vm is not running");
  EXPECT_VANTREL_ERROR(vm->dial(5000), internalError, "failed to dial vsock port");

  vm->resume();
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::running);
  // Nothing is written after the resume, so this "b" is the answer to the byte sent during the
  // pause.
  EXPECT_EQ(readFor(echo.fileDescriptor(), 30s, 1), "b");
  echo.close();
  vm->stop();
}

TEST_F(VZVirtualMachineInstanceTest, AttachesBlockDevicesAndShares) {
  const auto data = fixture_->makeExt4Image("data", {{"hello.txt", "from the second disk"}});
  const auto writable = fixture_->root() / "writable";
  const auto readOnly = fixture_->root() / "read-only";
  std::filesystem::create_directories(writable);
  std::filesystem::create_directories(readOnly);
  testsupport::writeFile(writable / "greeting.txt", "from a shared directory");
  // The guest writes as its root, an unprivileged host user: the directory is that user's.
  const auto guest = sandbox::Settings::current().guestIds;
  ASSERT_EQ(::chown(writable.c_str(), guest.uidBase, guest.gidBase), 0);
  auto vm = makeGuest(*fixture_, guestConfiguration({{"c1",
                                                      {Mount::block("ext4", data.string(), "/data", {"ro"}),
                                                       Mount::share(writable.string(), "/rw"),
                                                       Mount::share(readOnly.string(), "/ro", {"ro"})}}}));
  // Device names and share tags are settled when the instance is made, so they can be read before
  // the start. The list keeps the order of the configured mounts.
  const auto attached = vm->mounts().at("c1");
  ASSERT_EQ(attached.size(), 3u);
  EXPECT_EQ(attached[0].source, "/dev/vdb");
  // A share has no device name; its source is a tag computed from the host path, which the guest
  // side uses to find it.
  const auto writableTag = Vantrel::hashFilePath(writable.string());
  const auto readOnlyTag = Vantrel::hashFilePath(readOnly.string());
  EXPECT_EQ(attached[1].source, writableTag);
  EXPECT_EQ(attached[2].source, readOnlyTag);

  vm->start();
  // The newline is part of the match, so a name such as vda1 does not pass for vda.
  EXPECT_THAT(guestCommand(*vm, "ls /dev"),
              testing::AllOf(testing::HasSubstr("vda\n"), testing::HasSubstr("vdb\n")));
  EXPECT_EQ(guestCommand(*vm, "mount /dev/vdb /mnt ext4 ro"), "ok");
  EXPECT_EQ(guestCommand(*vm, "cat /mnt/hello.txt"), "from the second disk");
  // 30 is EROFS on Linux: the disk is mounted read-only.
  EXPECT_THAT(guestCommand(*vm, "write /mnt/new.txt x"), testing::StartsWith("error 30 "));

  // In the unified layout the shares appear under one directory, each in a subdirectory named by
  // its tag.
  const std::string shares = "/dev/virtiofs/virtiofs/";
  EXPECT_EQ(guestCommand(*vm, "cat " + shares + writableTag + "/greeting.txt"), "from a shared directory");
  EXPECT_EQ(guestCommand(*vm, "write " + shares + writableTag + "/reply.txt hello"), "ok");
  EXPECT_EQ(testsupport::readFile(writable / "reply.txt"), "hello");
  struct stat written {};
  ASSERT_EQ(::stat((writable / "reply.txt").c_str(), &written), 0);
  // User 0 in the guest is uidBase on the host, so a file the guest's root writes belongs to that
  // user.
  EXPECT_EQ(written.st_uid, guest.uidBase);
  EXPECT_THAT(guestCommand(*vm, "write " + shares + readOnlyTag + "/reply.txt hello"),
              testing::StartsWith("error 30 "));
  // The refusal is checked on the host as well, where a file that got through would be seen.
  EXPECT_FALSE(std::filesystem::exists(readOnly / "reply.txt"));
  vm->stop();
}

// Enters only the network namespace of the process, so the host's own ip program runs and sees the
// guest's links. {"addr", "show"} becomes "nsenter -t <pid> -n ip -j addr show". A failed command
// fails the test and yields an empty array, which callers can still loop over.
nlohmann::json inGuestNetwork(pid_t pid, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid), "-n", "ip", "-j"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = testsupport::runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  return result.exitStatus == 0 ? nlohmann::json::parse(result.standardOutput) : nlohmann::json::array();
}

TEST_F(VZVirtualMachineInstanceTest, InterfacesReachTheirGatewaysAcrossTheirVeths) {
  NARVO_REQUIRE_PROGRAM("nsenter");
  Vantrel::VmnetNetwork network(vmnet::VMNET_SHARED_MODE, VantrelExtras::CIDRv4("192.168.130.0/24"),
                                std::nullopt);
  auto onNetwork = network.createInterface("c1");
  auto nat = std::make_shared<Vantrel::NATInterface>(
      VantrelExtras::CIDRv4("192.168.131.5/24"), VantrelExtras::IPv4Address("192.168.131.1"), std::nullopt,
      std::nullopt, VantrelExtras::MACAddress("02:00:00:00:01:05"));
  // The order of the interfaces decides their names: the network's becomes eth0 and the NAT one
  // eth1.
  auto vm = makeGuest(*fixture_, guestConfiguration({}, {onNetwork, nat}));
  vm->start();
  EXPECT_EQ(guestCommand(*vm, "ping 192.168.130.1"), "ok");
  EXPECT_EQ(guestCommand(*vm, "ping 192.168.131.1"), "ok");

  // The process id is optional and is dereferenced unchecked, so it is read while the VM runs.
  const auto pid = *vm->vzVirtualMachine().processIdentifier();
  auto links = inGuestNetwork(pid, {"addr", "show"});
  std::map<std::string, nlohmann::json> byName;
  for (const auto& link : links) byName[link["ifname"]] = link;
  // Stops the test here if a link is missing, because operator[] below would quietly insert an
  // empty entry for it.
  ASSERT_TRUE(byName.contains("eth0") && byName.contains("eth1")) << links.dump();
  EXPECT_EQ(byName["eth1"]["address"], "02:00:00:00:01:05");
  EXPECT_EQ(byName["eth0"]["addr_info"][0]["local"], "192.168.130.2");
  EXPECT_EQ(byName["eth1"]["addr_info"][0]["local"], "192.168.131.5");
  auto routes = inGuestNetwork(pid, {"route", "show", "default"});
  // Both interfaces have a gateway, but only the first one provides the default route; a second
  // default route would make the choice of path unclear.
  ASSERT_EQ(routes.size(), 1u) << routes.dump();
  EXPECT_EQ(routes[0]["gateway"], "192.168.130.1");
  EXPECT_EQ(routes[0]["dev"], "eth0");

  // Both networks masquerade their subnets in the platform's own table.
  auto ruleset = testsupport::runCommand({"nft", "-j", "list", "table", "inet", "narvo"});
  EXPECT_EQ(ruleset.exitStatus, 0) << ruleset.standardError;
  EXPECT_THAT(ruleset.standardOutput,
              testing::AllOf(testing::HasSubstr("\"192.168.130.0\""), testing::HasSubstr("\"192.168.131.0\""),
                             testing::HasSubstr("masquerade")));
  vm->stop();
}

TEST_F(VZVirtualMachineInstanceTest, AStopWhoseClockKeeperFailsStillStopsTheVM) {
  auto vm = makeGuest(*fixture_, guestConfiguration());
  vm->start();
  // The guest ends the agent connection the clock keeper holds.
  EXPECT_EQ(guestCommand(*vm, "drop-agent"), "ok 1");
  // The error is caught by hand, not with the macro, because its cause is checked too.
  auto caught = vantrelError([&] { vm->stop(); });
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->code, VantrelError::Code::internalError);
  EXPECT_EQ(caught->message, "vm stopped, but its time syncer failed to close");
  EXPECT_THAT(describeError(caught->cause), testing::HasSubstr("the connection to the guest agent was lost"));
  // The error reports a cleanup that failed, not a VM still running: the machine is stopped by the
  // time the caller sees it.
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::stopped);
}

// Notes the framework's state at the moment it is told, then throws. The optional stays empty if
// the hook is never called, which no real state could express.
class StopHook : public Vantrel::VZInstanceExtension {
 public:
  void willStop(Vantrel::VZVirtualMachineInstance& instance) override {
    stateWhenTold = instance.vzVirtualMachine().state();
    throw VantrelError(VantrelError::Code::internalError, "hook failed");
  }
  std::optional<sandbox::VZVirtualMachineState> stateWhenTold;
};

TEST_F(VZVirtualMachineInstanceTest, AFailingStopHookDoesNotKeepTheVMRunning) {
  auto hook = std::make_shared<StopHook>();
  auto configuration = guestConfiguration();
  configuration.extensions.push_back(hook);
  auto vm = makeGuest(*fixture_, configuration);
  vm->start();
  // stop returns normally: unlike a failing time syncer, a failing hook is not reported to the
  // caller.
  vm->stop();
  // An empty optional equals no state, so this fails too if the hook was never told.
  EXPECT_EQ(hook->stateWhenTold, sandbox::VZVirtualMachineState::running) << "told before the VM stops";
  EXPECT_EQ(vm->state(), VirtualMachineInstanceState::stopped);
}

TEST_F(VZVirtualMachineInstanceTest, TwoDialsAtOnceAreServedOneAfterTheOther) {
  auto vm = makeGuest(*fixture_, guestConfiguration());
  vm->start();
  // Sized before the threads start, and each thread writes only its own element, so the replies
  // need no lock. They are read after both joins.
  std::vector<std::string> replies(2);
  std::vector<std::thread> dialers;
  for (int i = 0; i < 2; ++i)
    dialers.emplace_back([&, i] { replies[std::size_t(i)] = guestCommand(*vm, "pid"); });
  for (auto& dialer : dialers) dialer.join();
  // Each dialer must get a complete reply of its own, whichever of the two was served first.
  EXPECT_EQ(replies, (std::vector<std::string>{"1", "1"}));
  vm->stop();
}

}  // namespace
