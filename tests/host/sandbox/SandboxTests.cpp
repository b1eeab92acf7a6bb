// Sandboxes of the test guest at the framework's level: what a boot takes
// and gives back, failed boots, a guest that ends by itself, and the sweep
// after an owner is killed in the middle of a boot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "SandboxHelpers.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/WholeFile.h"
#include "sandbox/Cgroups.h"
#include "sandbox/SandboxDirectory.h"
#include "sandbox/Settings.h"
#include "sandbox/Sweep.h"
#include "sandbox/VZError.h"

using namespace sandboxtests;
using namespace std::chrono_literals;
using sandbox::VZVirtualMachine;
using sandbox::VZVirtualMachineState;

namespace {

// Boots test guests through VZVirtualMachine and checks the machine's state, its record on disk
// and what is left on the host. Starts, pauses and stops go through await, which runs them on
// queue_ and hands back the handler's error, and errorText makes that a string to compare, with an
// empty one for success. Tests that talk to the guest call waitForGuest after the start and before
// the first guestCommand. The sweep tests need owners that die without running destructors, so
// they run this same binary again as a child process and kill it.
class SandboxTest : public testsupport::SandboxTest {
 protected:
  // An exception_ptr can only be read by throwing it again, so the text is taken in the catch.
  // Null gives the empty string, which the tests compare with for success. An exception that is
  // not a std::exception passes through to the caller.
  std::string errorText(std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      return caught.what();
    }
    return "";
  }
  std::filesystem::path bootLog() const { return fixture_->root() / "boot.log"; }

  // As a member of the fixture, the queue outlives the machines that the test bodies hold as
  // locals.
  VantrelOS::SerialQueue queue_{"sandbox-test"};
};

// Polls every 10 ms. The condition is checked before the deadline, so it runs at least once, and
// the limit is looked at only between two calls: a slow condition can overrun it. The steady clock
// keeps changes of the wall clock out of the limit.
template <class Condition>
bool eventually(const Condition& condition, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Follows one machine through two boots. Its directory and record exist from construction on, the
// start fills the record with what the boot took, and the stop empties those lists but keeps the
// file.
TEST_F(SandboxTest, ABootHoldsItsGroupsDevicesAndRecordUntilStopped) {
  auto configuration = guestConfiguration(*fixture_, bootLog());
  configuration.cpuCount = 1;
  VZVirtualMachine vm(configuration, queue_);
  const auto directory = fixture_->stateRoot() / vm.identifier();
  EXPECT_TRUE(std::filesystem::exists(directory / "sandbox.json"));
  EXPECT_EQ(vm.state(), VZVirtualMachineState::stopped);
  EXPECT_FALSE(vm.processIdentifier());

  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.start(done); })), "");
  EXPECT_EQ(vm.state(), VZVirtualMachineState::running);
  // The refusal arrives through the completion handler as any other error does, and the machine
  // goes on running, as the wait for its guest below shows.
  EXPECT_THAT(errorText(await(queue_, [&](auto done) { vm.start(done); })),
              testing::HasSubstr("cannot start a virtual machine that is running"));
  waitForGuest(vm, queue_);
  // Read from disk and not asked of the machine, because the file is what a sweep has to go by
  // once the owner is gone.
  auto record = sandbox::SandboxRecord::decode(VantrelOS::readWholeFile(directory / "sandbox.json"));
  EXPECT_EQ(record.ownerPid, ::getpid());
  EXPECT_EQ(record.kernel, fixture_->kernel().string());
  EXPECT_GT(record.kernelSize, 0u);
  ASSERT_EQ(record.loopDevices.size(), 1u);
  EXPECT_EQ(record.loopDevices[0].backingFile, fixture_->initImage().string());
  EXPECT_FALSE(record.cgroups.empty());
  // The guest's first process lives in the sandbox's groups.
  const auto pid = *vm.processIdentifier();
  for (const auto& group : record.cgroups)
    EXPECT_THAT(testsupport::readFile(std::filesystem::path(group) / "cgroup.procs"),
                testing::HasSubstr(std::to_string(pid)));

  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.pause(done); })), "");
  EXPECT_EQ(vm.state(), VZVirtualMachineState::paused);
  for (const auto& group : record.cgroups) {
    // Only the freezer of the first cgroup version has this file. Groups without it are passed
    // over, and for them the paused state above is the whole check.
    if (std::filesystem::exists(std::filesystem::path(group) / "freezer.state")) {
      EXPECT_EQ(testsupport::readFile(std::filesystem::path(group) / "freezer.state"), "FROZEN\n");
    }
  }
  // A paused sandbox is stopped at once all the same.
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.stop(done); })), "");
  EXPECT_EQ(vm.state(), VZVirtualMachineState::stopped);
  // Decoded afresh, since the record read above still lists what the boot had taken.
  record = sandbox::SandboxRecord::decode(VantrelOS::readWholeFile(directory / "sandbox.json"));
  EXPECT_TRUE(record.cgroups.empty() && record.loopDevices.empty() && record.hostLinks.empty());

  // It boots again from stopped.
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.start(done); })), "");
  waitForGuest(vm, queue_);
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.stop(done); })), "");
}

// The pointer lets the test choose the moment of destruction: the guest has just answered and no
// stop came before, so the destructor has to end the sandbox itself.
TEST_F(SandboxTest, DestroyingARunningMachineEndsItsSandbox) {
  auto vm = std::make_unique<VZVirtualMachine>(guestConfiguration(*fixture_, bootLog()), queue_);
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm->start(done); })), "");
  waitForGuest(*vm, queue_);
  vm.reset();
}

TEST_F(SandboxTest, AGuestOfARealTimeOwnerRunsWithOrdinaryScheduling) {
  // The machine's worker, and so the sandbox, takes the scheduling of the
  // thread that makes the machine.
  sched_param realTime{};
  realTime.sched_priority = 1;
  // Only the constructor runs under this policy. The thread goes back to ordinary scheduling
  // before the start, so a real-time guest could have got its policy only from the making of the
  // machine.
  ASSERT_EQ(::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime), 0);
  auto vm = std::make_unique<VZVirtualMachine>(guestConfiguration(*fixture_, bootLog()), queue_);
  // SCHED_OTHER accepts no priority but 0, which the empty braces give. Going back comes before
  // the next assertion, so a failed start does not leave the test thread real-time.
  const sched_param ordinary{};
  ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm->start(done); })), "");
  // Asks the host's kernel about the guest's first process by its host pid. An inherited policy
  // would show here as SCHED_FIFO.
  EXPECT_EQ(::sched_getscheduler(*vm->processIdentifier()), SCHED_OTHER);
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm->stop(done); })), "");
}

TEST_F(SandboxTest, AGuestThatEndsByItselfLeavesAStoppedMachine) {
  VZVirtualMachine vm(guestConfiguration(*fixture_, bootLog()), queue_);
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.start(done); })), "");
  waitForGuest(vm, queue_);
  // The guest answers before it ends, so the reply does not mean that the machine has stopped yet;
  // the state is polled for that.
  EXPECT_EQ(guestCommand(vm, queue_, "exit 3"), "ok");
  EXPECT_TRUE(eventually([&] { return vm.state() == VZVirtualMachineState::stopped; }));
  EXPECT_FALSE(vm.processIdentifier());
  EXPECT_THAT(errorText(await(queue_, [&](auto done) { vm.stop(done); })),
              testing::HasSubstr("cannot stop a virtual machine that is stopped"));
}

// Each case spoils one thing in a configuration that otherwise boots, so the message can be put
// down to that change.
TEST_F(SandboxTest, FailedBootsSayWhatFailedAndLeaveNothing) {
  // This image has an init file but no /dev, so the boot fails at the mount and the file's text is
  // never run. The next image is the reverse: the .keep file brings a dev directory into being,
  // and the init program is absent.
  const auto withoutDev = fixture_->makeExt4Image("no-dev", {{"sbin/revovid", "not even a program"}});
  const auto withoutInit = fixture_->makeExt4Image("no-init", {{"dev/.keep", ""}});
  struct Case {
    std::function<void(sandbox::VZVirtualMachineConfiguration&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {[&](auto& c) {
         // Takes the place of the first disk, which is the guest's root /dev/vda, so the image
         // without /dev becomes the root.
         c.storageDevices[0].attachment = std::make_shared<sandbox::VZDiskImageStorageDeviceAttachment>(
             withoutDev, true, sandbox::VZDiskImageCachingMode::cached,
             sandbox::VZDiskImageSynchronizationMode::fsync);
       },
       "mounting /dev (the root filesystem needs a /dev directory)"},
      {[&](auto& c) {
         c.storageDevices[0].attachment = std::make_shared<sandbox::VZDiskImageStorageDeviceAttachment>(
             withoutInit, true, sandbox::VZDiskImageCachingMode::cached,
             sandbox::VZDiskImageSynchronizationMode::fsync);
       },
       "starting the init program: No such file or directory"},
      {[](auto& c) { c.bootLoader->commandLine = "init=/sbin/revovid ro root=/dev/vdb"; },
       "the root /dev/vdb is not a configured block device"},
      {[](auto& c) {
         // Added behind the root disk, which stays good. The expected message refuses this kind of
         // attachment, so no server has to listen at the address.
         c.storageDevices.emplace_back(std::make_shared<sandbox::VZNetworkBlockDeviceStorageDeviceAttachment>(
             "nbd://127.0.0.1:10809/export", 5, true, sandbox::VZDiskSynchronizationMode::full));
       },
       "network block devices cannot be attached to a sandbox"},
  };
  for (const auto& c : cases) {
    auto configuration = guestConfiguration(*fixture_, bootLog());
    c.change(configuration);
    // Made anew in each round and destroyed at its end. A directory that an earlier machine left
    // would raise the count below from 1 to 2.
    VZVirtualMachine vm(configuration, queue_);
    EXPECT_THAT(errorText(await(queue_, [&](auto done) { vm.start(done); })), testing::HasSubstr(c.message));
    EXPECT_EQ(vm.state(), VZVirtualMachineState::stopped);
    // The machine is still alive here, so its own directory has to be there; a group or device
    // left by the failed boot would be a second entry.
    EXPECT_EQ(fixture_->leftovers().size(), 1u) << "only the machine's directory, for " << c.message;
  }
}

TEST_F(SandboxTest, ListenersServeTheGuestsConnectionsUntilRemoved) {
  struct Delegate : sandbox::VZVirtioSocketListenerDelegate {
    bool shouldAcceptNewConnection(sandbox::VZVirtioSocketListener&,
                                   const std::shared_ptr<sandbox::VZVirtioSocketConnection>& connection,
                                   sandbox::VZVirtioSocketDevice&) override {
      // The test's thread reads ports while the delegate may be called on another one, so both
      // sides take the mutex.
      std::lock_guard lock(mutex);
      ports.push_back(connection->destinationPort());
      // Nine bytes are the eight letters and the newline. The result can be ignored because the
      // guest's reply, "ok accepted", shows whether they arrived.
      [[maybe_unused]] auto written = ::write(connection->fileDescriptor(), "accepted\n", 9);
      // Holds a reference past the return, so that the connection is not closed while the guest
      // still reads from it.
      kept.push_back(connection);
      return true;
    }
    std::mutex mutex;
    std::vector<std::uint32_t> ports;
    std::vector<std::shared_ptr<sandbox::VZVirtioSocketConnection>> kept;
  };
  VZVirtualMachine vm(guestConfiguration(*fixture_, bootLog()), queue_);
  auto device = std::dynamic_pointer_cast<sandbox::VZVirtioSocketDevice>(vm.socketDevices().at(0));
  auto delegate = std::make_shared<Delegate>();
  auto listener = std::make_shared<sandbox::VZVirtioSocketListener>();
  listener->delegate = delegate;
  // Set on the machine's queue, and before the start, so the port is served from the guest's first
  // dial on.
  queue_.sync([&] { device->setSocketListener(listener, 6100); });
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.start(done); })), "");
  waitForGuest(vm, queue_);
  EXPECT_EQ(guestCommand(vm, queue_, "dial 6100 x"), "ok accepted");
  // Comparing the whole vector also catches a second call of the delegate for the one dial.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(delegate->mutex);
    return delegate->ports == std::vector<std::uint32_t>{6100};
  }));
  // sync returns after the block has run, so the dial that follows cannot overtake the removal.
  queue_.sync([&] { device->removeSocketListenerForPort(6100); });
  EXPECT_THAT(guestCommand(vm, queue_, "dial 6100 x"), testing::StartsWith("error "));
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.stop(done); })), "");
}

// The owner of a sandbox is killed, at some point of the boot or after it;
// the next sweep of the state root removes everything it left.
TEST_F(SandboxTest, TheSweepRemovesWhatAKilledOwnerLeft) {
  struct KillPoint {
    const char* name;
    // Asked again and again while the helper is still booting, so it has to answer false for a
    // directory that is only half made.
    std::function<bool(const std::filesystem::path& directory)> reached;
  };
  const std::vector<KillPoint> points{
      {"once its record names its groups",
       [](const std::filesystem::path& directory) {
         // The record may be absent or not yet readable at this moment. Either throws, and that
         // counts as not reached, so the polling goes on.
         try {
           return !sandbox::SandboxRecord::decode(VantrelOS::readWholeFile(directory / "sandbox.json"))
                       .cgroups.empty();
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"once its guest serves vsock",
       [](const std::filesystem::path& directory) {
         return std::filesystem::exists(directory / "vsock" / "vsock");
       }},
  };
  for (const auto& point : points) {
    // Runs this test binary again in another role. The owner has to be a process of its own,
    // because SIGKILL must end it with no destructor or cleanup run.
    VantrelOS::Command helper("/proc/self/exe",
                              {"--boot-helper", fixture_->stateRoot().string(), fixture_->cgroupParent(),
                               fixture_->initImage().string(), fixture_->kernel().string()});
    helper.start();
    std::filesystem::path directory;
    const bool reached = eventually([&] {
      // A state root that cannot be opened yet gives an empty loop instead of an exception, and
      // the next poll tries again.
      std::error_code ignored;
      // Names with a leading dot are passed over. The entry that matches is kept, because the
      // sweep's report is compared with its name.
      for (const auto& entry : std::filesystem::directory_iterator(fixture_->stateRoot(), ignored))
        if (!entry.path().filename().string().starts_with(".") && point.reached(entry.path())) {
          directory = entry.path();
          return true;
        }
      return false;
    });
    helper.kill(SIGKILL);
    helper.wait();
    // Checked only after the kill and the wait, so a helper that never got this far is not left
    // running when the test returns early.
    ASSERT_TRUE(reached) << "the helper never got " << point.name;
    // The kernel lets go of the guest's disk only once the last unmount of
    // its file system has ended, which takes long when the disks are busy.
    auto report = sandbox::sweepSandboxes(fixture_->stateRoot(), std::chrono::seconds(90));
    // The report has to name this one directory and no other, so the rounds before it must have
    // left none behind.
    EXPECT_EQ(report.removed, std::vector<std::string>{directory.filename().string()}) << point.name;
    EXPECT_TRUE(report.incomplete.empty()) << point.name;
    EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{}) << point.name;
  }
}

// The processes of the host that have `file` open.
std::vector<std::string> holdersOf(const std::filesystem::path& file) {
  std::vector<std::string> holders;
  // Entries of /proc that are not processes have no fd directory, and a process may end during the
  // scan. The error codes turn both into empty loops.
  std::error_code ignored;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    std::error_code gone;
    // A process is listed once for each descriptor it has on the file, so a pid can appear twice.
    // A link that cannot be read gives an empty path, which matches no file.
    for (const auto& descriptor : std::filesystem::directory_iterator(process.path() / "fd", gone))
      if (std::filesystem::read_symlink(descriptor.path(), gone) == file)
        holders.push_back(process.path().filename().string());
  }
  return holders;
}

// An owner killed while it makes a sandbox's user namespace leaves no process
// behind that holds what the owner had open, as its disks' loop devices.
TEST(SandboxOwnerTest, OneKilledWhileMakingAUserNamespaceLeavesNothingHoldingItsFiles) {
  NARVO_REQUIRE_ROOT();
  const testsupport::TemporaryDirectory folder;
  const auto held = folder.path() / "held";
  testsupport::writeFile(held, "");
  // The kill lands at a different step of the making each round.
  for (const auto lifetime : {5ms, 20ms, 50ms, 120ms, 300ms}) {
    VantrelOS::Command maker("/proc/self/exe", {"--namespace-maker", held.string()});
    maker.start();
    // The lifetimes count from the moment the file is seen open. Without this wait a short one
    // could kill the maker before it holds anything.
    ASSERT_TRUE(eventually([&] { return !holdersOf(held).empty(); }));
    std::this_thread::sleep_for(lifetime);
    maker.kill(SIGKILL);
    maker.wait();
    // The maker itself is already reaped, so a holder found now is another process that has the
    // file open. Such a process gets up to ten seconds to end.
    EXPECT_TRUE(eventually([&] { return holdersOf(held).empty(); }, 10s))
        << "still held by " << testing::PrintToString(holdersOf(held)) << " after " << lifetime.count()
        << " ms";
  }
}

TEST_F(SandboxTest, TheSweepLeavesSandboxesOfLiveOwnersAlone) {
  VZVirtualMachine vm(guestConfiguration(*fixture_, bootLog()), queue_);
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.start(done); })), "");
  // The owner in the record is this very process, which is alive, so the sweep has to pass the
  // sandbox by.
  auto report = sandbox::sweepSandboxes(fixture_->stateRoot());
  EXPECT_TRUE(report.removed.empty());
  waitForGuest(vm, queue_);
  // An empty report alone would not show that the guest was spared; its answer after the sweep
  // does.
  EXPECT_EQ(guestCommand(vm, queue_, "pid"), "1");
  ASSERT_EQ(errorText(await(queue_, [&](auto done) { vm.stop(done); })), "");
}

}  // namespace

namespace {

TEST(ProcessStartTimeTest, AProcessThatEndedHasNoneEvenBeforeItsParentWaits) {
  EXPECT_TRUE(sandbox::processStartTime(::getpid()).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stream buffers copied from the test process, which would
  // otherwise run or be written a second time.
  if (child == 0) ::_exit(0);
  // The child stays a zombie until the wait below.
  siginfo_t info{};
  // WNOWAIT waits for the end without reaping, so the child is surely a zombie at the next check.
  // Its pid still exists then, so the existence of the pid cannot be what decides.
  ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(sandbox::processStartTime(child).has_value());
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(sandbox::processStartTime(child).has_value());
}

// The device is shared, so a caller may keep it after the machine is gone. A connect must then
// call its handler with an error rather than leave the caller waiting.
TEST(SocketDeviceTest, ADeviceThatOutlivesItsMachineAnswersAtOnce) {
  testsupport::TemporaryDirectory directory;
  auto settings = sandbox::Settings::current();
  // Copies the current settings and changes only the state root, so the machine's directory is
  // made in the temporary folder.
  settings.stateRoot = directory / "state";
  sandbox::Settings::set(settings);
  VantrelOS::SerialQueue queue("outliving-device");
  sandbox::VZVirtualMachineConfiguration configuration;
  configuration.socketDevices.emplace_back();
  auto vm = std::make_unique<VZVirtualMachine>(configuration, queue);
  auto device = std::dynamic_pointer_cast<sandbox::VZVirtioSocketDevice>(vm->socketDevices().at(0));
  vm.reset();
  EXPECT_TRUE(testsupport::namesIn(directory / "state").empty());

  std::promise<std::exception_ptr> answered;
  queue.sync([&] {
    device->connectToPort(1024, [&](auto, std::exception_ptr error) { answered.set_value(error); });
  });
  auto result = answered.get_future();
  // Asserted before get, which would block without limit if the handler were never called. The
  // future may be taken after the answer, since the promise keeps the value.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(SandboxTest, RemovingGroupsTakesThoseTheGuestMadeBelowThem) {
  // What a sweep finds after a guest made groups of its own below the sandbox's.
  const auto groups = sandbox::CgroupSet::plannedPaths(fixture_->cgroupParent(), "removal");
  // Without planned groups the loops below would check nothing and the test would pass.
  ASSERT_FALSE(groups.empty());
  for (const auto& group : groups) {
    // The kernel refuses to remove a group that still has groups below it, so the removal has to
    // work from the deepest one up: deeper, made, then the group itself.
    std::filesystem::create_directories(group / "made" / "deeper");
    std::filesystem::create_directories(group / "other");
  }
  EXPECT_TRUE(sandbox::removeGroups(groups, 20s));
  for (const auto& group : groups) EXPECT_FALSE(std::filesystem::exists(group)) << group;
}

}  // namespace
