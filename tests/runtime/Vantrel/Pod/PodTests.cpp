// Pods of busybox containers in sandboxes whose init filesystem holds the
// real guest agent: two containers sharing the network, resolver, hosts
// file and a volume; the pause process's PID namespace; stopping one
// container and the whole pod with its volume's data kept; creating it
// again; creations that fail before and after the sandbox runs; and hot-add
// on a VM that cannot attach storage. Nothing may be left afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

#include "AgentGuest.h"
#include "CollectingWriter.h"
#include "RecordingLogSink.h"
#include "SandboxFixture.h"
#include "TestSupport.h"
#include "Vantrel/LinuxPod.h"
#include "Vantrel/SystemPlatform.h"
#include "Vantrel/VZVirtualMachineManager.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using Vantrel::LinuxPod;

// One mebibyte as a 64-bit value, so 256 * mib is 268435456 bytes.
constexpr std::uint64_t mib = 1ull << 20;

// The expensive parts, the sandbox fixture and the init image, are built once and shared by the
// tests, while the manager, log and pod are new for each test. A test calls makePod, then addIdle,
// then create on the pod, then start, and only then run, since each step relies on the one before.
class Pods : public ::testing::Test {
 protected:
  // Returns early when the machine cannot run the tests, which leaves fixture_ null. SetUp states
  // the same two requirements and asserts the pointer, and TearDown must allow for null.
  static void SetUpTestSuite() {
    if (testsupport::sandboxesUnavailable() || !testsupport::haveProgram("busybox")) return;
    fixture_ = std::make_unique<testsupport::SandboxFixture>();
    initImage_ = agenttests::agentInitImage(*fixture_);
  }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override {
    NARVO_REQUIRE_SANDBOXES();
    NARVO_REQUIRE_PROGRAM("busybox");
    ASSERT_TRUE(fixture_);
    // The kernel and the manager are made anew for each test, and the init filesystem is attached
    // read-only, so tests can share its image without changing it.
    const Vantrel::Kernel kernel(
        fixture_->kernel(), Vantrel::SystemPlatform::current(),
        Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {}));
    vmm = std::make_shared<Vantrel::VZVirtualMachineManager>(
        kernel, Vantrel::Mount::block("ext4", initImage_.string(), "/", {"ro"}), false, false);
    bootLog = fixture_->root() / "boot.log";
  }
  // Runs even when SetUp gave up, so the pod and the fixture may both be null here.
  void TearDown() override {
    if (pod) {
      // A test may have stopped the pod already or never got it running, so an error from this
      // extra stop is not a failure. What counts is the leftover check below.
      try {
        pod->stop();
      } catch (const std::exception&) {
      }
    }
    // Drops the test's reference before leftovers are counted, so that nothing still held by the
    // pod object is reported.
    pod.reset();
    if (HasFailure() && fs::exists(bootLog))
      std::cerr << "boot log:\n" << testsupport::readFile(bootLog) << "\n";
    if (fixture_) EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  }

  // A small pod; `configure` adds to it.
  void makePod(const std::function<void(LinuxPod::Configuration&)>& configure = {}) {
    pod = std::make_shared<LinuxPod>("pod1", vmm, logger, [&](LinuxPod::Configuration& config) {
      config.cpus = 1;
      config.memoryInBytes = 256 * mib;
      config.bootLog = Vantrel::BootLog::file(bootLog, false);
      // Runs after the defaults are set, so a test can override them as well as add to them.
      if (configure) configure(config);
    });
  }
  // A container on a busybox root filesystem of its own whose main process
  // says "ready" and then sleeps for `seconds` (which tells it apart).
  void addIdle(const std::string& id, int seconds,
               const std::function<void(LinuxPod::ContainerConfiguration&)>& configure = {}) {
    // The image name joins id and seconds, for example "a1001" for container a sleeping 1001
    // seconds, so containers of one pod get separate root images.
    const auto image = agenttests::busyboxRootImage(*fixture_, id + std::to_string(seconds));
    auto output = std::make_shared<testsupport::CollectingWriter>();
    // Kept under the container's id because start looks the writer up there. A container added
    // without addIdle has no entry, and outputs.at would throw.
    outputs[id] = output;
    pod->addContainer(
        id, Vantrel::Mount::block("ext4", image.string(), "/"),
        [&](LinuxPod::ContainerConfiguration& config) {
          // exec replaces the shell, so the main process's command line reads "sleep 1001" and can
          // be searched for by its number.
          config.process.arguments = {"/bin/sh", "-c", "echo ready; exec sleep " + std::to_string(seconds)};
          config.process.stdout = output;
          if (configure) configure(config);
        });
  }
  void start(const std::string& id) {
    pod->startContainer(id);
    // Waits for the process's own output, because a returned startContainer alone does not show
    // that the shell has got as far as its echo.
    ASSERT_TRUE(outputs.at(id)->waitFor("ready\n")) << outputs.at(id)->text();
  }

  struct Output {
    std::string standardOutput;
    std::string standardError;
    std::int32_t exitCode;
  };
  // Runs a script in a started container and returns both output streams and the exit code. A
  // script that fails is not an error here; callers check exitCode where it matters.
  Output run(const std::string& container, const std::string& script) {
    auto output = std::make_shared<testsupport::CollectingWriter>();
    auto error = std::make_shared<testsupport::CollectingWriter>();
    // The counter gives each process an id of its own, exec1, exec2 and so on, whichever container
    // it runs in.
    auto process = pod->execInContainer(container, "exec" + std::to_string(++execs),
                                        [&](Vantrel::LinuxProcessConfiguration& config) {
                                          config.arguments = {"/bin/sh", "-c", script};
                                          config.stdout = output;
                                          config.stderr = error;
                                        });
    process->start();
    // Waits for the end before the process is deleted and the collected text is read.
    const auto status = process->wait(30);
    process->delete_();
    return {output->text(), error->text(), status.exitCode};
  }
  // Every process the container can see, one command line a line.
  std::string processesSeenBy(const std::string& container) {
    // The kernel separates the arguments in cmdline with NUL bytes, so tr turns them into spaces
    // and "sleep", "1001" becomes "sleep 1001 ". The doubled backslash leaves \0 for tr to
    // interpret. The listing includes the shell that runs this script.
    return run(container, "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done").standardOutput;
  }

  static std::unique_ptr<testsupport::SandboxFixture> fixture_;
  static fs::path initImage_;
  std::shared_ptr<Vantrel::VZVirtualMachineManager> vmm;
  fs::path bootLog;
  // Must be declared before logger, because members are initialized in declaration order and the
  // logger takes this sink.
  std::shared_ptr<testsupport::RecordingLogSink> logSink = std::make_shared<testsupport::RecordingLogSink>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("pod", logSink);
  std::shared_ptr<LinuxPod> pod;
  std::map<std::string, std::shared_ptr<testsupport::CollectingWriter>> outputs;
  int execs = 0;
};

std::unique_ptr<testsupport::SandboxFixture> Pods::fixture_;
fs::path Pods::initImage_;

TEST_F(Pods, ContainersShareNetworkResolverHostsAndAVolumeThatOutlivesThePod) {
  // The image starts out empty and lives outside the pod, which lets the test inspect it after the
  // pod has stopped.
  const auto volume = fixture_->makeExt4Image("data", {});
  makePod([&](LinuxPod::Configuration& config) {
    // In one PID namespace a process exec'd into a container does not end
    // with the container's first process.
    config.shareProcessNamespace = true;
    config.hostname = "podhost";
    config.dns = Vantrel::DNS{{"10.0.0.53"}, std::nullopt, {"pod.test"}, {}};
    config.hosts = Vantrel::Hosts{{{"10.0.0.9", {"db.pod.test"}, std::nullopt}}, std::nullopt};
    // The volume's name here must match the source given to sharedMount below; that is how a
    // container's /data finds this disk.
    config.volumes.emplace_back("data", LinuxPod::PodVolume::DiskImage{volume, false}, "ext4");
  });
  const auto withVolume = [](LinuxPod::ContainerConfiguration& config) {
    config.mounts.push_back(Vantrel::Mount::sharedMount("data", "/data"));
  };
  addIdle("a", 1001, withVolume);
  addIdle("b", 1002, withVolume);
  pod->create();
  start("a");
  start("b");

  EXPECT_EQ(run("a", "echo shared > /data/greeting").exitCode, 0);
  EXPECT_EQ(run("b", "cat /data/greeting").standardOutput, "shared\n");

  // The last command prints the identity of the network namespace, so comparing the complete
  // output of both containers also compares their namespaces.
  const std::string view = "hostname; cat /etc/resolv.conf /etc/hosts; readlink /proc/self/ns/net";
  const auto seenByA = run("a", view);
  const auto seenByB = run("b", view);
  EXPECT_EQ(seenByA.exitCode, 0) << seenByA.standardError;
  // hostname and resolv.conf are printed back to back, so one substring checks the host name, the
  // resolver and the search domain in their order.
  EXPECT_THAT(seenByA.standardOutput, HasSubstr("podhost\nnameserver 10.0.0.53\nsearch pod.test\n"));
  EXPECT_THAT(seenByA.standardOutput, HasSubstr("10.0.0.9"));
  EXPECT_THAT(seenByA.standardOutput, HasSubstr("db.pod.test"));
  EXPECT_EQ(seenByA.standardOutput, seenByB.standardOutput);  // the network namespace too

  // One container stops, the other runs on.
  pod->stopContainer("a");
  EXPECT_EQ(pod->containerState("a"), LinuxPod::ContainerState::stopped);
  EXPECT_EQ(run("b", "echo alive").standardOutput, "alive\n");

  // A process exec'd into b keeps the volume busy; the pod stop ends it
  // too, unmounts the volume and keeps what b wrote last.
  auto heldBy = std::make_shared<testsupport::CollectingWriter>();
  auto holder = pod->execInContainer("b", "holder", [&](Vantrel::LinuxProcessConfiguration& config) {
    // Changing into /data makes the volume the process's working directory, which keeps the mount
    // in use. "held" is printed only after that has worked, so waiting for it ensures the volume
    // is busy before the pod stops.
    config.arguments = {"/bin/sh", "-c", "cd /data && echo held && exec sleep 1000"};
    config.stdout = heldBy;
  });
  holder->start();
  ASSERT_TRUE(heldBy->waitFor("held\n"));
  // The wait has to be pending while stop runs on this thread, so it gets a thread of its own.
  // Once the VM is gone there would be no one left to report the exit code.
  auto holderEnd = std::async(std::launch::async, [&] { return holder->wait(60).exitCode; });
  EXPECT_EQ(run("b", "echo last > /data/last").exitCode, 0);
  pod->stop();
  // A process ended by a signal reports 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(holderEnd.get(), 128 + SIGKILL);
  try {
    holder->delete_();
  } catch (const std::exception&) {
    // The VM it ran in is gone.
  }
  for (const auto& line : logSink->lines()) EXPECT_THAT(line, Not(HasSubstr("stays mounted"))) << line;
  // debugfs reads the ext4 image directly from the host without mounting it, so this shows that
  // the data reached the image file and not just the guest's memory.
  EXPECT_EQ(testsupport::runExpectingSuccess({"debugfs", "-R", "cat /greeting", volume.string()}),
            "shared\n");
  EXPECT_EQ(testsupport::runExpectingSuccess({"debugfs", "-R", "cat /last", volume.string()}), "last\n");

  // And it comes up again with the same containers and data.
  pod->create();
  // Container a was stopped before the pod was, yet creating the pod again brings it back to
  // created, ready to be started.
  EXPECT_EQ(pod->containerState("a"), LinuxPod::ContainerState::created);
  start("b");
  EXPECT_EQ(run("b", "cat /data/greeting /data/last").standardOutput, "shared\nlast\n");
}

TEST_F(Pods, ContainersSeeEachOtherOnlyInTheSharedPIDNamespace) {
  // Both settings run the same steps, and the unshared pass shows that the visibility found in the
  // first comes from the setting.
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared" : "not shared");
    makePod([&](LinuxPod::Configuration& config) { config.shareProcessNamespace = share; });
    addIdle("a", 1001);
    addIdle("b", 1002);
    pod->create();
    start("a");
    start("b");
    // Both containers have said "ready" by now, so a process missing from a listing is hidden and
    // not merely late.
    const auto seenByB = processesSeenBy("b");
    const auto seenByA = processesSeenBy("a");
    if (share) {
      EXPECT_THAT(seenByB, HasSubstr("sleep 1001"));
      // The namespace's first process is the pod's pause process.
      EXPECT_THAT(run("b", "tr '\\0' ' ' < /proc/1/cmdline").standardOutput, HasSubstr("pause-pod1"));
      EXPECT_THAT(seenByA, HasSubstr("sleep 1002"));
    } else {
      EXPECT_THAT(seenByB, Not(HasSubstr("sleep 1001")));
      // Finding its own process proves that the listing works, so the absence checked above is not
      // just empty output.
      EXPECT_THAT(seenByB, HasSubstr("sleep 1002"));
      EXPECT_THAT(seenByA, Not(HasSubstr("sleep 1002")));
    }
    // The next pass creates another pod with the same name, so this one is stopped, released and
    // checked for leftovers first. The check is fatal because a second pass on top of remains
    // would prove little.
    pod->stop();
    pod.reset();
    ASSERT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  }
}

TEST_F(Pods, ACreationThatFailsBeforeTheSandboxRunsLeavesThePodAsItWas) {
  makePod();
  // Adding a container to a pod that has not been created only registers it, so the missing root
  // image is not noticed until create.
  pod->addContainer("a", Vantrel::Mount::block("ext4", (fixture_->root() / "missing.ext4").string(), "/"),
                    [](LinuxPod::ContainerConfiguration&) {});
  EXPECT_ANY_THROW(pod->create());
  try {
    // Starting a container serves as a probe of the pod's state: this exact message means the
    // failed create left the pod not created, instead of putting it into an errored state.
    pod->startContainer("a");
    ADD_FAILURE() << "the pod was created";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.message, "failed to startContainer: pod must be created");
  }
  EXPECT_EQ(pod->containerState("a"), LinuxPod::ContainerState::registered);
}

TEST_F(Pods, ACreationThatFailsInTheGuestStopsTheSandboxAndErrsThePod) {
  const auto volume = fixture_->makeExt4Image("data", {});
  makePod([&](LinuxPod::Configuration& config) {
    // The image exists and is valid, so the host side has nothing to object to. The made-up file
    // system type can only fail once the guest tries to mount the volume.
    config.volumes.emplace_back("data", LinuxPod::PodVolume::DiskImage{volume, false}, "nosuchfs");
  });
  addIdle("a", 1001);
  std::string failure;
  try {
    pod->create();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ASSERT_FALSE(failure.empty());
  // Checked before TearDown gets to stop the pod, so the failed create itself must have cleaned up
  // the sandbox.
  EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  try {
    // An errored pod does not try again: a second create must fail with the text of the first
    // failure. The comparison is by content, since failure is a std::string.
    pod->create();
    ADD_FAILURE() << "an errored pod was created";
  } catch (const std::exception& error) {
    EXPECT_EQ(error.what(), failure);
  }
  EXPECT_EQ(pod->containerState("a"), LinuxPod::ContainerState::registered);
}

TEST_F(Pods, HotAddNeedsAHotplugProvider) {
  makePod();
  addIdle("a", 1001);
  pod->create();
  const auto image = agenttests::busyboxRootImage(*fixture_, "late");
  try {
    // The same call that merely registers a container before create is a hot-add once the pod is
    // running, and it needs a way to attach the root disk to the live VM.
    pod->addContainer("late", Vantrel::Mount::block("ext4", image.string(), "/"),
                      [](LinuxPod::ContainerConfiguration&) {});
    ADD_FAILURE() << "a container was hot-added";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.isCode(VantrelError::Code::unsupported));
    EXPECT_EQ(error.message, "hotplug not supported");
  }
  // The refused container must not stay registered, and the remaining steps show that the running
  // pod still starts containers and runs processes in them.
  EXPECT_EQ(pod->listContainers(), std::vector<std::string>{"a"});
  start("a");
  EXPECT_EQ(run("a", "echo still").standardOutput, "still\n");
}

}  // namespace
