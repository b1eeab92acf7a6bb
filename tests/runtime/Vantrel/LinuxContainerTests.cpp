// The container's own logic against a VM that boots nothing and a scripted
// agent: construction checks, what create() asks of the VM and the guest,
// the runtime spec, mount ordering, state rules, and the clean-up order of a
// stop and the end of a copy whose data connection never comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ScriptedVM.h"
#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace {

namespace proto = com::veduv::vantrel::sandbox::v3;
using testing::ElementsAre;
using Vantrel::LinuxContainer;
using Vantrel::Mount;

// GoogleTest builds a new fixture for each test, so recorded calls, scripted replies and the VM
// manager never carry over from one test to the next.
class Containers : public ::testing::Test {
 protected:
  // Builds container "c1" on an ext4 root; a test passes only what it cares about, such as root
  // options, a writable layer or further configuration.
  std::shared_ptr<LinuxContainer> container(
      std::optional<Mount> writableLayer = std::nullopt, std::vector<std::string> rootOptions = {},
      const std::function<void(LinuxContainer::Configuration&)>& configure = {}) {
    return std::make_shared<LinuxContainer>(
        "c1", Mount::block("ext4", "/images/rootfs.ext4", "/", std::move(rootOptions)),
        std::move(writableLayer), vmm, nullptr, [&](LinuxContainer::Configuration& config) {
          // Cleared before the test's own configure runs, so a test can still add mounts of its
          // own and sees no default ones beside them.
          config.mounts = {};
          if (configure) configure(config);
        });
  }
  // Keeps only mounts below /run/container/, the ones made for the container's root; other mounts
  // the guest is asked for would upset the exact counts in the tests.
  std::vector<proto::MountRequest> mountRequests() const {
    std::vector<proto::MountRequest> mounts;
    for (const auto& call : agent.calls())
      if (call.method == "Mount" &&
          call.as<proto::MountRequest>().destination().starts_with("/run/container/"))
        mounts.push_back(call.as<proto::MountRequest>());
    return mounts;
  }

  // Must stay declared above vmm: members are initialised in declaration order, and vmm's
  // initialiser uses the agent.
  testsupport::ScriptedAgent agent;
  std::shared_ptr<vantreltests::ScriptedVMManager> vmm =
      std::make_shared<vantreltests::ScriptedVMManager>(agent);
};

TEST_F(Containers, IDLengthCountsCharactersAndWritableLayerMustBeABlockDevice) {
  EXPECT_NO_THROW(
      LinuxContainer(std::string(64, 'a'), Mount::block("ext4", "/r", "/"), std::nullopt, vmm, {}));
  std::string letters;
  // 64 characters make 128 bytes here, so a limit counted in bytes would refuse this id.
  for (int i = 0; i < 64; ++i) letters += "\xc3\xa9";  // é, two bytes each
  EXPECT_NO_THROW(LinuxContainer(letters, Mount::block("ext4", "/r", "/"), std::nullopt, vmm, {}));
  EXPECT_VANTREL_ERROR(
      LinuxContainer(std::string(65, 'a'), Mount::block("ext4", "/r", "/"), std::nullopt, vmm, {}),
      invalidArgument, "container id length 65 exceeds maximum of 64 characters");
  // A host share, a tmpfs and a shared mount stand for the kinds that are no block device; the
  // constructor refuses them, before any create().
  for (const auto& layer :
       {Mount::share("/w", "/"), Mount::any("tmpfs", "tmpfs", "/"), Mount::sharedMount("w", "/")})
    EXPECT_VANTREL_ERROR(LinuxContainer("c1", Mount::block("ext4", "/r", "/"), layer, vmm, {}),
                         invalidArgument, "writableLayer must be a block device");
}

TEST_F(Containers, CreateSizesTheVMAndMountsTheRootWithoutRo) {
  // The "ro" must not reach the VM or the guest mount, while "nodev" must survive both.
  auto c = container(std::nullopt, {"ro", "nodev"});
  EXPECT_EQ(c->cpus(), 4);
  EXPECT_EQ(c->memoryInBytes(), 1073741824u);
  c->create();
  const auto& configuration = vmm->lastVM->configuration;
  // The VM gets more than the container asked for: 4 CPUs become 5, and 1024 MiB become 1152 MiB,
  // an extra 128 MiB.
  EXPECT_EQ(configuration.cpus, 5);
  EXPECT_EQ(configuration.memoryInBytes, 1152ull << 20);
  // Attachments are keyed by container id, with the root as the first entry.
  EXPECT_EQ(configuration.mountsByID.at("c1").at(0).options, std::vector<std::string>{"nodev"});
  const auto mounts = mountRequests();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].destination(), "/run/container/c1/rootfs");
  EXPECT_THAT(mounts[0].options(), ElementsAre("nodev"));
  // ...and a read-only root reaches the container through the spec.
  EXPECT_TRUE(c->generateRuntimeSpec().root->readonly);
}

TEST_F(Containers, WritableLayerMakesAnOverlayWithOneRoLower) {
  // Run with a writable and a read-only root, since both must give the same three mounts. Each
  // pass has its own agent, because calls recorded in the first would otherwise be counted in the
  // second.
  for (const auto& rootOptions : {std::vector<std::string>{}, std::vector<std::string>{"ro"}}) {
    testsupport::ScriptedAgent fresh;
    auto freshVMM = std::make_shared<vantreltests::ScriptedVMManager>(fresh);
    LinuxContainer c("c1", Mount::block("ext4", "/r.ext4", "/", rootOptions),
                     Mount::block("ext4", "/w.ext4", "/", {"noatime"}), freshVMM, nullptr,
                     [](LinuxContainer::Configuration& config) { config.mounts = {}; });
    c.create();
    std::vector<proto::MountRequest> mounts;
    for (const auto& call : fresh.calls())
      if (call.method == "Mount" &&
          call.as<proto::MountRequest>().destination().starts_with("/run/container/"))
        mounts.push_back(call.as<proto::MountRequest>());
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].destination(), "/run/container/c1/lower");
    // Exactly one "ro": it is added when the root had none and not doubled when the root already
    // carried it.
    EXPECT_THAT(mounts[0].options(), ElementsAre("ro"));
    EXPECT_EQ(mounts[1].destination(), "/run/container/c1/upper");
    EXPECT_THAT(mounts[1].options(), ElementsAre("noatime"));
    EXPECT_EQ(mounts[2].type(), "overlay");
    // Both diff and work lie inside the upper mount, because overlayfs needs upperdir and workdir
    // on the same filesystem.
    EXPECT_THAT(mounts[2].options(),
                ElementsAre("lowerdir=/run/container/c1/lower", "upperdir=/run/container/c1/upper/diff",
                            "workdir=/run/container/c1/upper/work"));
    // False even for the "ro" root: writes land in the upper layer, so the container's root stays
    // writable.
    EXPECT_FALSE(c.generateRuntimeSpec().root->readonly);
  }
}

// Walks one container through its states in order; the later steps depend on the state the earlier
// ones left behind.
TEST_F(Containers, StateRules) {
  auto c = container();
  EXPECT_VANTREL_ERROR(c->stop(), invalidState, "failed to stop: container must be created");
  EXPECT_VANTREL_ERROR(c->exec("p", Vantrel::LinuxProcessConfiguration()), invalidState,
                       "failed to exec: container must be running");
  EXPECT_VANTREL_ERROR(c->withVirtualMachineInstance([](Vantrel::VirtualMachineInstance&) { return 0; }),
                       invalidState,
                       "failed to withVirtualMachineInstance: container must be created, running, or paused");
  c->create();
  EXPECT_VANTREL_ERROR(c->create(), invalidState,
                       "container must be in initialized or stopped state to create");
  // Taken before the refused exec and compared after it: a refusal must not use up a port, and
  // reading the counter does not move it.
  const auto port = c->nextHostVsockPort();
  EXPECT_VANTREL_ERROR(c->exec("p", Vantrel::LinuxProcessConfiguration()), invalidState,
                       "failed to exec: container must be running");
  EXPECT_EQ(c->nextHostVsockPort(), port);
  // The callback's return value is handed back to the caller.
  EXPECT_EQ(c->withVirtualMachineInstance([](Vantrel::VirtualMachineInstance&) { return 7; }), 7);
  c->stop();
  EXPECT_EQ(vmm->lastVM->stops, 1);
  c->stop();  // stopped: nothing happens
  EXPECT_EQ(vmm->lastVM->stops, 1);
  c->create();  // and it can be made again
  c->stop();
}

TEST_F(Containers, FailedGuestSetupLeavesTheContainerErrored) {
  // The VM itself comes up, and the failure hits only once the guest is asked to mount.
  agent.fail("Mount", grpc::StatusCode::INTERNAL, "no such device");
  auto c = container();
  EXPECT_ANY_THROW(c->create());
  // The VM that had already started is stopped by the failing create(), so it does not outlive the
  // error.
  EXPECT_EQ(vmm->lastVM->stops, 1);
  std::string first;
  try {
    // The second create() makes no new attempt: it throws the stored error, which is why the text
    // of the first failure is expected here.
    c->create();
  } catch (const std::exception& error) {
    first = error.what();
  }
  EXPECT_THAT(first, testing::HasSubstr("no such device"));
  // start() is refused as well once the container is errored.
  EXPECT_ANY_THROW(c->start());
}

TEST_F(Containers, DefaultRuntimeSpec) {
  const auto spec = container()->generateRuntimeSpec();
  // With no hostname configured the container id takes its place.
  EXPECT_EQ(spec.hostname, "c1");
  EXPECT_EQ(spec.root->path, "/run/container/c1/rootfs");
  EXPECT_FALSE(spec.root->readonly);
  EXPECT_EQ(spec.linux->cgroupsPath, "/container/c1");
  std::vector<VantrelOCI::LinuxNamespaceType> namespaces;
  for (const auto& ns : spec.linux->namespaces) namespaces.push_back(ns.type);
  // ElementsAre fixes both order and number, so an added network namespace, for example, would
  // fail here.
  EXPECT_THAT(namespaces,
              ElementsAre(VantrelOCI::LinuxNamespaceType::cgroup, VantrelOCI::LinuxNamespaceType::ipc,
                          VantrelOCI::LinuxNamespaceType::mount, VantrelOCI::LinuxNamespaceType::pid,
                          VantrelOCI::LinuxNamespaceType::uts));
  EXPECT_EQ(*spec.linux->resources->memory->limit, 1073741824);
  // CPU limits are written as quota over period: 4 CPUs times a period of 100000 give 400000.
  EXPECT_EQ(*spec.linux->resources->cpu->quota, 400000);
  EXPECT_EQ(*spec.linux->resources->cpu->period, 100000u);
  EXPECT_EQ(spec.linux->maskedPaths, LinuxContainer::defaultMaskedPaths());
  EXPECT_EQ(spec.linux->readonlyPaths, LinuxContainer::defaultReadonlyPaths());
  EXPECT_TRUE(spec.linux->sysctl.has_value());

  // With useInit the init program goes in front of the process, and "--" keeps the container's
  // arguments from being read as the init's own options.
  auto withInit = container(std::nullopt, {}, [](LinuxContainer::Configuration& config) {
    config.useInit = true;
    config.process.arguments = {"sh", "-c"};
    config.hostname = "named";
  });
  const auto initSpec = withInit->generateRuntimeSpec();
  EXPECT_THAT(initSpec.process->args, ElementsAre("/.vt-init", "--", "sh", "-c"));
  // A configured hostname wins over the id.
  EXPECT_EQ(initSpec.hostname, "named");
}

TEST(ContainerMounts, CleanAndSort) {
  const auto mount = [](std::string destination) {
    return VantrelOCI::Mount{"tmpfs", "tmpfs", std::move(destination), {}, std::nullopt, std::nullopt};
  };
  // Paths are cleaned first, then ordered by number of components, equals keeping their input
  // order. So "/.." becomes "/" and moves to the front, while "a/../../b" becomes "../b" and ties
  // at two components with "/dev/pts" and "/a/c". In the second case "/dev" moves ahead of
  // "/dev/pts"; mounted later, it would hide it.
  const struct {
    std::vector<std::string> destinations;
    std::vector<std::string> expected;
  } cases[] = {
      {{"/dev//pts/", "/./proc", "/a/b/../c", "/..", "a/../../b"},
       {"/", "/proc", "/dev/pts", "/a/c", "../b"}},
      {{"/dev/pts", "/dev", "/proc", "/sys/fs/cgroup", "/sys"},
       {"/dev", "/proc", "/sys", "/dev/pts", "/sys/fs/cgroup"}},
  };
  for (const auto& c : cases) {
    std::vector<VantrelOCI::Mount> mounts;
    for (const auto& destination : c.destinations) mounts.push_back(mount(destination));
    std::vector<std::string> result;
    for (const auto& sorted : Vantrel::cleanAndSortMounts(mounts)) result.push_back(sorted.destination);
    EXPECT_EQ(result, c.expected);
  }
}

// The writable layer has no journal: a stop whose kill and wait fail still
// unmounts everything and syncs before the VM stops, and reports the kill.
TEST_F(Containers, StopAfterAFailedKillStillUnmountsAndSyncs) {
  // Gives the started process a pid; the lambda is called on the spot to build the reply.
  agent.reply("StartProcess", [] {
    proto::StartProcessResponse response;
    response.set_pid(42);
    return response;
  }());
  auto c = container(Mount::block("ext4", "/w.ext4", "/"));
  c->create();
  c->start();
  // Scripted only after start(), so that set-up succeeds and the failures hit nothing but the
  // stop.
  agent.fail("Kill", grpc::StatusCode::INTERNAL, "kill failed");
  agent.fail("WaitProcess", grpc::StatusCode::INTERNAL, "wait failed");
  std::string thrown;
  try {
    c->stop();
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  EXPECT_THAT(thrown, testing::HasSubstr("kill failed"));
  std::vector<std::string> cleanup;
  // WaitProcess is left out of the list, so the expected order says nothing about where the failed
  // wait falls.
  for (const auto& call : agent.calls()) {
    if (call.method == "Umount") cleanup.push_back("umount " + call.as<proto::UmountRequest>().path());
    if (call.method == "Sync" || call.method == "Kill" || call.method == "DeleteProcess")
      cleanup.push_back(call.method);
  }
  // The overlay at rootfs goes first because it is stacked on upper and lower, which stay busy
  // while it is mounted. Sync follows the unmounts, and DeleteProcess is still sent after the
  // failed kill.
  EXPECT_THAT(cleanup,
              ElementsAre("Kill", "umount /run/container/c1/rootfs", "umount /run/container/c1/upper",
                          "umount /run/container/c1/lower", "Sync", "DeleteProcess"));
  EXPECT_EQ(vmm->lastVM->stops, 1);
  // errored with that failure
  try {
    c->create();
    ADD_FAILURE() << "an errored container made a VM";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("kill failed"));
  }
}

TEST_F(Containers, StopReportsTheFirstFailureEvenWhenTheVMStopFailsToo) {
  auto c = container();
  c->create();
  // Two failures are set up, one in the guest's sync and one in the VM stop after it. The earlier
  // one must be reported, as the later would hide the cause.
  agent.fail("Sync", grpc::StatusCode::INTERNAL, "sync failed");
  vmm->lastVM->failStop = true;
  try {
    c->stop();
    ADD_FAILURE() << "stop succeeded";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("sync failed"));
  }
}

// The agent ends the Copy call without ever opening the data connection:
// the copy fails instead of waiting forever under the container's lock.
TEST_F(Containers, CopyFailsWhenTheDataConnectionNeverComes) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory.path() / "file", "bytes");
  proto::StatResponse isDirectory;
  // Octal 040755 is the directory type bit 040000 with permissions 0755, so the guest path looks
  // like an existing directory.
  isDirectory.mutable_stat()->set_mode(040755);
  agent.reply("Stat", isDirectory);
  auto c = container();
  c->create();
  c->start();
  // One clock covers both copies, so the bound below holds for their total.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_VANTREL_ERROR(c->copyIn(directory.path() / "file", "/data"), internalError,
                       "copyIn: vsock connection not established");
  proto::CopyResponse metadata;
  metadata.set_status(proto::CopyResponse::METADATA);
  // For copyOut the agent does send its metadata, so this failure comes from the absent data
  // connection and not from an empty answer.
  agent.reply("Copy", metadata);
  EXPECT_VANTREL_ERROR(c->copyOut("/data/file", directory.path() / "out"), internalError,
                       "copyOut: vsock connection not established");
  // A generous ceiling, not a measured time: it turns a long wait for a connection into a test
  // failure.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // The lock was let go: the container still answers.
  c->stop();
}

TEST_F(Containers, CopyRefusesADirectoryOverAFileAndAMissingSource) {
  testsupport::TemporaryDirectory directory;
  proto::StatResponse isFile;
  // Octal 0100644 is a regular file, type bit 0100000, with permissions 0644.
  isFile.mutable_stat()->set_mode(0100644);
  agent.reply("Stat", isFile);
  auto c = container();
  c->create();
  c->start();
  // Both refusals below must come before a port is taken for the data connection, so the counter
  // has to read the same afterwards.
  const auto port = c->nextHostVsockPort();
  EXPECT_VANTREL_ERROR(c->copyIn(directory.path(), "/etc/passwd"), invalidArgument,
                       "cannot copy directory over existing file: /etc/passwd");
  // A missing host source gives notFound, a different code from the directory-over-file refusal,
  // and the message quotes the full host path.
  EXPECT_VANTREL_ERROR(c->copyIn(directory.path() / "missing", "/x"), notFound,
                       "copyIn: source not found '" + (directory.path() / "missing").string() + "'");
  EXPECT_EQ(c->nextHostVsockPort(), port);
  c->stop();
}

}  // namespace
