// The pod's own logic against a VM that boots nothing and a scripted agent:
// the names it refuses, what create() attaches and asks of the guest, the
// rules of its phases and container states, a stop's order, hot-add's
// steps and their undoing, and the runtime spec of a pod container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "JSONCoding/JSONCoding.h"
#include "RecordingHotplugProvider.h"
#include "RecordingLogSink.h"
#include "ScriptedVM.h"
#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/LinuxPod.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace {

namespace proto = com::veduv::vantrel::sandbox::v3;
using testing::ElementsAre;
using testing::HasSubstr;
using Vantrel::LinuxPod;
using Vantrel::Mount;
using Type = VantrelOCI::LinuxNamespaceType;

// Drops the default mounts of a container, for tests that care only about its root.
void bare(LinuxPod::ContainerConfiguration& config) {
  config.mounts = {};
}

// Several containers can use this same image path, as the VM here boots nothing.
Mount rootfs(std::vector<std::string> options = {}) {
  return Mount::block("ext4", "/images/rootfs.ext4", "/", std::move(options));
}

Vantrel::DNS nameserver(std::string address) {
  Vantrel::DNS dns;
  dns.nameservers = {std::move(address)};
  return dns;
}

// Pairs one scripted agent with one VM manager per test. Helpers build a pod named "web" and turn
// the agent's recorded calls into lists a test can compare.
class Pods : public ::testing::Test {
 protected:
  // The fixed id "web" shows up in expected cgroup paths, in the VM's mount table and in the
  // reserved names "web" and "pause-web".
  std::shared_ptr<LinuxPod> pod(const std::function<void(LinuxPod::Configuration&)>& configure = {},
                                std::shared_ptr<spdlog::logger> logger = nullptr) {
    return std::make_shared<LinuxPod>("web", vmm, std::move(logger), configure);
  }
  // Returns the calls of one method in the order they were made, parsed as Request; the caller
  // must name the type that belongs to the method.
  template <class Request>
  std::vector<Request> requests(const std::string& method) const {
    std::vector<Request> found;
    for (const auto& call : agent.calls())
      if (call.method == method) found.push_back(call.as<Request>());
    return found;
  }
  // Those of the pod: the standard set-up's own are left out.
  std::vector<proto::MountRequest> podMounts() const {
    std::vector<proto::MountRequest> mounts;
    for (const auto& mount : requests<proto::MountRequest>("Mount"))
      if (mount.destination().starts_with("/run/")) mounts.push_back(mount);
    return mounts;
  }
  std::vector<std::string> mountDestinations() const {
    std::vector<std::string> destinations;
    for (const auto& mount : podMounts()) destinations.push_back(mount.destination());
    return destinations;
  }
  // The runtime spec the process was created with.
  VantrelOCI::Spec createdSpec(const std::string& id) const {
    // The first match wins, so after a pod has been created twice this gives the older spec. The
    // spec travels as JSON text inside the request.
    for (const auto& request : requests<proto::CreateProcessRequest>("CreateProcess"))
      if (request.id() == id) return JSONCoding::decode<VantrelOCI::Spec>(request.configuration());
    // Records a failure without ending the test, which then goes on with an empty spec.
    ADD_FAILURE() << "no process " << id << " was created";
    return {};
  }
  // The methods called since the mark, with the paths of mounts and unmounts.
  std::vector<std::string> callsSince(std::size_t mark) const {
    // The mark is the number of calls made so far, which is also the index of the next one. A test
    // takes it just before the operation it wants to look at.
    std::vector<std::string> seen;
    const auto calls = agent.calls();
    for (std::size_t i = mark; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (call.method == "Umount")
        seen.push_back("Umount " + call.as<proto::UmountRequest>().path());
      else if (call.method == "Kill")
        seen.push_back("Kill " + std::to_string(call.as<proto::KillRequest>().pid()));
      else
        seen.push_back(call.method);
    }
    return seen;
  }
  // Sets the pid the agent reports for a started process, pause process and containers alike.
  void replyPid(std::int32_t pid) {
    proto::StartProcessResponse started;
    started.set_pid(pid);
    agent.reply("StartProcess", started);
  }

  // Declared above vmm because vmm's initialiser uses it, and members are initialised in
  // declaration order.
  testsupport::ScriptedAgent agent;
  std::shared_ptr<vantreltests::ScriptedVMManager> vmm =
      std::make_shared<vantreltests::ScriptedVMManager>(agent);
};

TEST_F(Pods, ConstructionCountsCharactersAndKeepsTheDefaults) {
  std::string letters;
  for (int i = 0; i < 64; ++i) letters += "\xc3\xa9";  // é, two bytes each
  // An empty pod id is accepted, unlike an empty container id further down.
  for (const auto& id : {std::string(64, 'a'), letters, std::string()})
    EXPECT_NO_THROW(LinuxPod(id, vmm, nullptr, {})) << id;
  EXPECT_VANTREL_ERROR(LinuxPod(std::string(65, 'a'), vmm, nullptr, {}), invalidArgument,
                       "pod id length 65 exceeds maximum of 64 characters");
  EXPECT_VANTREL_ERROR(LinuxPod("a/b", vmm, nullptr, {}), invalidArgument,
                       "pod id \"a/b\" cannot name a guest path");
  // An exception from the configure callback leaves the constructor with its own code and message,
  // not wrapped in another error.
  EXPECT_VANTREL_ERROR(LinuxPod("web", vmm, nullptr,
                                [](LinuxPod::Configuration&) {
                                  throw VantrelError(VantrelError::Code::notFound, "no such setting");
                                }),
                       notFound, "no such setting");

  const auto p = pod();
  EXPECT_EQ(p->cpus(), 4);
  EXPECT_EQ(p->memoryInBytes(), 1073741824u);
  EXPECT_TRUE(p->interfaces().empty());
  EXPECT_FALSE(p->config().shareProcessNamespace);
  EXPECT_FALSE(p->config().hostname || p->config().dns || p->config().hosts);
  EXPECT_TRUE(p->config().volumes.empty());
  // Host and guest ports have separate counters that start from the same number.
  EXPECT_EQ(p->nextHostVsockPort(), 268435456u);
  EXPECT_EQ(p->nextGuestVsockPort(), 268435456u);
  const LinuxPod::ContainerConfiguration container;
  // Counts only, so a changed default list shows up here without the test repeating its entries.
  EXPECT_EQ(container.mounts.size(), 7u);
  EXPECT_EQ(container.maskedPaths.size(), 11u);
  EXPECT_EQ(container.readonlyPaths.size(), 5u);
}

TEST(PodVolumes, BecomeVMMountsUnderRunVolumes) {
  using Volume = LinuxPod::PodVolume;
  using Kind = Mount::RuntimeOptions::Kind;
  // Two option lists are kept apart: "ro" and "size=" are mount options for the guest, while the
  // timeout belongs to the VM's attachment. A timeout is written with a decimal part even when
  // whole, so 30 gives "vzTimeout=30.0" and 2.5 gives "vzTimeout=2.5".
  const struct {
    Volume volume;
    std::string type, source;
    std::vector<std::string> options;
    Kind kind;
    std::vector<std::string> attachment;
  } cases[] = {
      {Volume("scratch", Volume::Tmpfs{}, "ext4"), "tmpfs", "tmpfs", {}, Kind::any, {}},
      {Volume("scratch", Volume::Tmpfs{1048576}, "ext4"), "tmpfs", "tmpfs", {"size=1048576"}, Kind::any, {}},
      {Volume("data", Volume::NBD{"nbd://host/export", std::nullopt, false}, "ext4"),
       "ext4",
       "nbd://host/export",
       {},
       Kind::virtioblk,
       {}},
      {Volume("data", Volume::NBD{"nbd://host/export", 30, true}, "xfs"),
       "xfs",
       "nbd://host/export",
       {"ro"},
       Kind::virtioblk,
       {"vzTimeout=30.0"}},
      {Volume("data", Volume::NBD{"nbd://host/export", 2.5, false}, "ext4"),
       "ext4",
       "nbd://host/export",
       {},
       Kind::virtioblk,
       {"vzTimeout=2.5"}},
      {Volume("data", Volume::DiskImage{"/var/lib/my data.img", false}, "ext4"),
       "ext4",
       "/var/lib/my data.img",
       {},
       Kind::virtioblk,
       {}},
  };
  for (const auto& c : cases) {
    const auto mount = c.volume.toMount();
    // The volume's name alone decides the guest path, which is why two volumes may not share one.
    EXPECT_EQ(mount.destination, "/run/volumes/" + c.volume.name);
    EXPECT_EQ(mount.type, c.type);
    EXPECT_EQ(mount.source, c.source);
    EXPECT_EQ(mount.options, c.options) << c.source;
    EXPECT_EQ(mount.runtimeOptions().kind(), c.kind);
    EXPECT_EQ(mount.runtimeOptions().options(), c.attachment) << c.source;
  }
}

// Ids and volume names end up in guest paths, cgroup paths and the keys of
// the VM's mount table; every refusal comes before any of those is formed.
TEST_F(Pods, RefusesNamesThatCannotNameAGuestPath) {
  // The NUL case passes its length 3 because a plain literal would end at "a". The message shows
  // the NUL as "?", so the text stays printable.
  const struct {
    std::string id, message;
  } ids[] = {
      {"web", "container id \"web\" is reserved by the pod"},
      {"pause-web", "container id \"pause-web\" is reserved by the pod"},
      {"a/b", "container id \"a/b\" cannot name a guest path"},
      {"../x", "container id \"../x\" cannot name a guest path"},
      {"..", "container id \"..\" cannot name a guest path"},
      {".", "container id \".\" cannot name a guest path"},
      {"", "container id \"\" cannot name a guest path"},
      {std::string("a\0b", 3), "container id \"a?b\" cannot name a guest path"},
      {std::string(65, 'c'), "container id length 65 exceeds maximum of 64 characters"},
  };
  const auto p = pod();
  for (const auto& c : ids) {
    bool configured = false;
    // The callback must not run for a refused id, so the flag has to stay false after each call.
    EXPECT_VANTREL_ERROR(p->addContainer(c.id, rootfs(), [&](auto&) { configured = true; }), invalidArgument,
                         c.message);
    EXPECT_FALSE(configured) << c.message;
  }
  EXPECT_TRUE(p->listContainers().empty());
  // The same id is used twice: the first call registers it, and the second is refused as a
  // duplicate, not as a bad name.
  p->addContainer("a..b", rootfs(), bare);  // dots inside a name climb nowhere
  EXPECT_VANTREL_ERROR(p->addContainer("a..b", rootfs(), bare), invalidArgument,
                       "container with id a..b already exists in pod");

  // Unlike ids, volume names are checked at create() and not when the pod is built. In the last
  // case the two "data" entries are not neighbours, so comparing adjacent names would miss them.
  const struct {
    std::vector<std::string> names;
    std::string message;
  } volumes[] = {
      {{".."}, "pod volume name \"..\" cannot name a guest path"},
      {{"."}, "pod volume name \".\" cannot name a guest path"},
      {{""}, "pod volume name \"\" cannot name a guest path"},
      {{"a/b"}, "pod volume name \"a/b\" cannot name a guest path"},
      {{std::string("a\0b", 3)}, "pod volume name \"a?b\" cannot name a guest path"},
      {{"data", "logs", "data"}, "duplicate pod volume name \"data\""},
  };
  for (const auto& c : volumes) {
    const auto withVolumes = pod([&](LinuxPod::Configuration& config) {
      for (const auto& name : c.names) config.volumes.emplace_back(name, LinuxPod::PodVolume::Tmpfs{}, "");
    });
    EXPECT_VANTREL_ERROR(withVolumes->create(), invalidArgument, c.message);
  }
  // A container may name a volume the pod lacks when it is added; the reference is resolved at
  // create().
  const auto unknown = pod();
  unknown->addContainer("db", rootfs(),
                        [](auto& config) { config.mounts = {Mount::sharedMount("cache", "/c")}; });
  EXPECT_VANTREL_ERROR(unknown->create(), invalidArgument,
                       "container db references unknown pod volume \"cache\"");
  // Counts over the whole test: none of the refused create() calls got as far as making a VM.
  EXPECT_EQ(vmm->created, 0);
}

TEST_F(Pods, CreateAttachesEveryRootAndVolumeAndPreparesTheGuest) {
  // With a shared process namespace, create() already starts the pause process, so the pid reply
  // has to be in place before it.
  replyPid(42);
  Vantrel::Hosts hosts;
  hosts.entries = {{"10.0.0.9", {"db.test"}, std::nullopt}};
  const auto p = pod([&](LinuxPod::Configuration& config) {
    config.shareProcessNamespace = true;
    config.dns = nameserver("10.0.0.1");
    config.hosts = hosts;
    config.volumes.emplace_back("data", LinuxPod::PodVolume::DiskImage{"/images/data.ext4", false}, "ext4");
    config.volumes.emplace_back("scratch", LinuxPod::PodVolume::Tmpfs{}, "");
  });
  // Carries "ro" twice to show that every copy is removed, not just the first. It also sets its
  // own DNS, while "cache" takes the pod's.
  p->addContainer("db", rootfs({"ro", "noatime", "ro"}), [](auto& config) {
    config.mounts = {Mount::sharedMount("data", "/data", {"ro"})};
    config.dns = nameserver("10.0.0.2");
  });
  p->addContainer("cache", rootfs(), bare);
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::registered);
  p->create();

  const auto& table = vmm->lastVM->configuration.mountsByID;
  ASSERT_EQ(table.at("db").size(), 1u);  // the volume reference is not attached
  EXPECT_EQ(table.at("db")[0].options, std::vector<std::string>{"noatime"});
  // Pod volumes are stored under the pod's own id, in configuration order. A container called
  // "web" would land on the same key, hence the reserved name.
  ASSERT_EQ(table.at("web").size(), 2u);
  EXPECT_EQ(table.at("web")[0], p->config().volumes[0].toMount());
  EXPECT_EQ(table.at("web")[1], p->config().volumes[1].toMount());

  // The pause process's mount comes first, then the container roots by id, so "cache" precedes
  // "db" although it was added later, then the volumes in configuration order.
  EXPECT_THAT(mountDestinations(),
              ElementsAre("/run/container/pause-web/rootfs/sbin", "/run/container/cache/rootfs",
                          "/run/container/db/rootfs", "/run/volumes/data", "/run/volumes/scratch"));
  EXPECT_TRUE(requests<proto::MkdirRequest>("Mkdir").empty());  // no shares, no /run/virtiofs
  const auto pause = createdSpec("pause-web");
  EXPECT_THAT(pause.process->args, ElementsAre("/sbin/revovid", "pause"));
  // The pause process gets no hostname, not even its own id.
  EXPECT_EQ(pause.hostname, "");
  EXPECT_EQ(pause.root->path, "/run/container/pause-web/rootfs");
  // Containers of a pod sit below /container/pod/ and the pod id, so the pause process of another
  // pod cannot share this cgroup.
  EXPECT_EQ(pause.linux->cgroupsPath, "/container/pod/web/pause-web");
  EXPECT_EQ(pause.mounts.size(), 7u);
  std::vector<Type> namespaces;
  for (const auto& ns : pause.linux->namespaces) namespaces.push_back(ns.type);
  EXPECT_THAT(namespaces, ElementsAre(Type::cgroup, Type::ipc, Type::mount, Type::pid, Type::uts));

  std::map<std::string, std::string> resolvers;
  for (const auto& request : requests<proto::ConfigureDnsRequest>("ConfigureDns"))
    resolvers[request.location()] = request.nameservers(0);
  EXPECT_EQ(resolvers, (std::map<std::string, std::string>{{"/run/container/cache/rootfs", "10.0.0.1"},
                                                           {"/run/container/db/rootfs", "10.0.0.2"}}));
  // Neither container sets hosts, so both get the pod's, one call for each root.
  EXPECT_EQ(requests<proto::ConfigureHostsRequest>("ConfigureHosts").size(), 2u);

  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::created);
  EXPECT_VANTREL_ERROR(p->create(), invalidState, "pod must be in initialized state to create");
  // The refused second create() made no further VM.
  EXPECT_EQ(vmm->created, 1);
}

// A VM that fails to start is no lasting error: the pod goes back to where create() can be tried
// again, in contrast to a failure inside a running guest.
TEST_F(Pods, AVMThatDoesNotStartLeavesThePodAsItWas) {
  vmm->failStart = true;
  const auto p = pod();
  p->addContainer("db", rootfs(), bare);
  EXPECT_VANTREL_ERROR(p->create(), internalError, "the VM would not start");
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::registered);
  EXPECT_VANTREL_ERROR(p->startContainer("db"), invalidState,
                       "failed to startContainer: pod must be created");
  vmm->failStart = false;
  p->create();
  // The retry asks for a new VM rather than starting the failed one again.
  EXPECT_EQ(vmm->created, 2);
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::created);
}

TEST_F(Pods, AFailedGuestSetupStopsTheVMAndLeavesThePodErrored) {
  // Fails late in create(), when the VM is up and the roots are mounted, so there is something to
  // take down.
  agent.fail("ConfigureHosts", grpc::StatusCode::INTERNAL, "disk full");
  const auto p = pod([](LinuxPod::Configuration& config) { config.hosts = Vantrel::Hosts::defaultHosts; });
  p->addContainer("db", rootfs(), bare);
  std::string first;
  try {
    p->create();
  } catch (const std::exception& error) {
    first = error.what();
  }
  EXPECT_THAT(first, HasSubstr("disk full"));
  EXPECT_EQ(vmm->lastVM->stops, 1);
  // The container never reached created, as its state changes only when the whole set-up has
  // succeeded.
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::registered);

  // Every later operation answers with that error, a new container's
  // settings still being made.
  bool configured = false;
  // One operation from each group: the pod's phases, a container's start, a vsock dial and an
  // added container.
  const std::function<void()> operations[] = {
      [&] { p->create(); },
      [&] { p->startContainer("db"); },
      [&] { p->stop(); },
      [&] { p->dialVsock(1024); },
      [&] { p->addContainer("late", rootfs(), [&](auto&) { configured = true; }); },
  };
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      // The full text is compared, not a part of it, so added context or a fresh state error would
      // fail.
      EXPECT_EQ(error.what(), first);
    }
  }
  EXPECT_TRUE(configured);
  EXPECT_EQ(vmm->created, 1);
  // Still one stop: p->stop() on an errored pod does not reach the VM again.
  EXPECT_EQ(vmm->lastVM->stops, 1);
}

TEST_F(Pods, OperationsNeedACreatedPodAndAContainerInTheRightState) {
  const auto p = pod([](LinuxPod::Configuration& config) {
    config.volumes.emplace_back("data", LinuxPod::PodVolume::Tmpfs{}, "");
  });
  // The shared mount names the volume "data"; its "ro" and the environment variable are looked for
  // again in the spec and in the exec'd process.
  p->addContainer("db", rootfs(), [](auto& config) {
    config.mounts = {Mount::sharedMount("data", "/var/lib/data", {"ro"})};
    config.process.arguments = {"/bin/db"};
    config.process.environmentVariables = {"MODE=fast"};
  });
  p->addContainer("cache", rootfs(), bare);
  EXPECT_THAT(p->listContainers(), ElementsAre("cache", "db"));

  // Each name doubles as the operation named in the error, so the loop can build the message
  // "failed to stop: pod must be created" from "stop".
  const struct {
    std::string name;
    std::function<void()> operation;
  } needingTheVM[] = {
      {"startContainer", [&] { p->startContainer("db"); }},
      {"stopContainer", [&] { p->stopContainer("db"); }},
      {"execInContainer", [&] { p->execInContainer("db", "p", {}); }},
      {"statistics", [&] { p->statistics(std::nullopt, Vantrel::StatCategory()); }},
      {"stop", [&] { p->stop(); }},
      {"dialVsock", [&] { p->dialVsock(1024); }},
      {"withVirtualMachineInstance", [&] { p->withVirtualMachineInstance([](auto&) { return 0; }); }},
      {"filesystemOperation", [&] { p->filesystemOperation("db", Vantrel::FilesystemOperation::trim, "/"); }},
      {"relayUnixSocket", [&] { p->relayUnixSocket("db", Vantrel::UnixSocketConfiguration("/a", "/b")); }},
  };
  for (const auto& c : needingTheVM)
    EXPECT_VANTREL_ERROR(c.operation(), invalidState, "failed to " + c.name + ": pod must be created");
  // Kill looks for a started process and not at the pod's phase, so before create() it already
  // answers notFound instead of invalidState.
  EXPECT_VANTREL_ERROR(p->killContainer("db", 9), notFound, "container db not found or not started");

  p->create();
  EXPECT_VANTREL_ERROR(p->startContainer("nope"), notFound, "container nope not found in pod");
  EXPECT_VANTREL_ERROR(p->execInContainer("db", "p", {}), invalidState,
                       "container db must be started to exec");
  EXPECT_VANTREL_ERROR(p->filesystemOperation("db", Vantrel::FilesystemOperation::trim, "/"), invalidState,
                       "container db must be started to perform filesystem operations");
  EXPECT_VANTREL_ERROR(p->waitContainer("db"), notFound, "container db not found or not started");
  // Stopping a container that never ran only marks it stopped. A second stop changes nothing, and
  // a stopped container cannot be started within this run of the pod.
  p->stopContainer("cache");  // never started
  EXPECT_EQ(p->containerState("cache"), LinuxPod::ContainerState::stopped);
  p->stopContainer("cache");
  EXPECT_VANTREL_ERROR(p->startContainer("cache"), invalidState,
                       "container cache must be in created state to start");
  EXPECT_EQ(p->withVirtualMachineInstance([](Vantrel::VirtualMachineInstance&) { return 7; }), 7);

  // Set only now, since without a shared process namespace create() starts no pause process.
  replyPid(42);
  p->startContainer("db");
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::started);
  EXPECT_VANTREL_ERROR(p->startContainer("db"), invalidState,
                       "container db must be in created state to start");
  const auto spec = createdSpec("db");
  std::vector<std::string> destinations;
  for (const auto& mount : spec.mounts) destinations.push_back(mount.destination);
  EXPECT_THAT(destinations, ElementsAre("/var/lib/data"));
  // A volume is mounted once in the guest and bound into the container from there, so "bind" goes
  // in front of the container's own "ro".
  EXPECT_EQ(spec.mounts[0].source, "/run/volumes/data");
  EXPECT_THAT(spec.mounts[0].options, ElementsAre("bind", "ro"));
  ASSERT_EQ(spec.linux->namespaces.size(), 5u);
  EXPECT_EQ(spec.linux->namespaces[4].type, Type::pid);
  // In a runtime spec an empty path asks for a new namespace, and a given path means joining an
  // existing one.
  EXPECT_EQ(spec.linux->namespaces[4].path, "");  // no pause process to join

  // The configuration starts from the container's: the environment is inherited, the arguments are
  // not, so the callback has to supply a command.
  const auto process = p->execInContainer("db", "p1", [](auto& configuration) {
    EXPECT_TRUE(configuration.arguments.empty());
    EXPECT_THAT(configuration.environmentVariables, ElementsAre("MODE=fast"));
    configuration.arguments = {"ls"};
  });
  EXPECT_EQ(process->id(), "p1");
  // execInContainer() only prepares the process, and -1 stands in until a start gives it a pid.
  EXPECT_EQ(process->pid(), -1);  // the caller starts it
  // An exec'd process does not count as a container of the pod.
  EXPECT_THAT(p->listContainers(), ElementsAre("cache", "db"));

  const auto mark = agent.calls().size();
  p->stopContainer("db");
  // The process must be gone before its root is unmounted, or the mount would be busy.
  // DeleteProcess comes last. The exec'd "p1" was never started and gets no call.
  EXPECT_THAT(callsSince(mark),
              ElementsAre("KillProcess", "WaitProcess", "Umount /run/container/db/rootfs", "DeleteProcess"));
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::stopped);
  EXPECT_VANTREL_ERROR(p->killContainer("db", 9), notFound, "container db not found or not started");
}

TEST_F(Pods, ContainersJoinThePausePIDNamespace) {
  // Both the pause process and "db" get this pid; the one in the namespace path below is the pause
  // process's.
  replyPid(42);
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  auto logger = std::make_shared<spdlog::logger>("pod", sink);
  // A spdlog logger starts at info level, which would drop debug lines before they reach the sink.
  logger->set_level(spdlog::level::debug);
  const auto p = pod([](LinuxPod::Configuration& config) { config.shareProcessNamespace = true; }, logger);
  p->addContainer("db", rootfs(), bare);
  p->create();
  p->startContainer("db");
  const auto spec = createdSpec("db");
  ASSERT_EQ(spec.linux->namespaces.size(), 5u);
  // Index 4 is the pid namespace, the last of the five. Its path is built from the pause pid, 42,
  // so the container joins that namespace instead of opening its own.
  EXPECT_EQ(spec.linux->namespaces[4].path, "/proc/42/ns/pid");
  std::vector<std::string> podLines;
  for (const auto& line : sink->lines())
    if (line.starts_with("Pause") || line.starts_with("Container")) podLines.push_back(line);
  EXPECT_THAT(podLines, ElementsAre("Pause container started pid=42",
                                    "Container joining pause PID namespace container=db "
                                    "nsPath=/proc/42/ns/pid pausePID=42"));
}

// Processes exec'd into a container are the caller's, not the pod's: a pod
// stop ends every guest process before it unmounts anything, and flushes
// the guest's writes before the VM goes, also when a volume stays busy.
TEST_F(Pods, StopEndsEveryGuestProcessThenUnmountsAndFlushes) {
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  auto logger = std::make_shared<spdlog::logger>("pod", sink);
  const auto p = pod(
      [](LinuxPod::Configuration& config) {
        config.volumes.emplace_back("data", LinuxPod::PodVolume::Tmpfs{}, "");
        config.volumes.emplace_back("logs", LinuxPod::PodVolume::Tmpfs{}, "");
      },
      logger);
  p->addContainer("db", rootfs(), bare);
  p->addContainer("cache", rootfs(), bare);
  p->create();
  p->startContainer("db");
  // Hits every unmount from here on, the container's root as well as both volumes, and stop()
  // still has to return without an error.
  agent.fail("Umount", grpc::StatusCode::FAILED_PRECONDITION, "device busy");
  const auto mark = agent.calls().size();
  p->stop();
  // "Kill -1" addresses all processes at once and comes first, so exec'd ones are reached too.
  // "cache" was never started and has no calls of its own, while Sync comes last, even after
  // failed unmounts.
  EXPECT_THAT(callsSince(mark),
              ElementsAre("Kill -1", "KillProcess", "WaitProcess", "Umount /run/container/db/rootfs",
                          "DeleteProcess", "Umount /run/volumes/data", "Umount /run/volumes/logs", "Sync"));
  EXPECT_EQ(vmm->lastVM->stops, 1);
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::stopped);
  // Stopping the pod does not turn a container that never ran into a stopped one.
  EXPECT_EQ(p->containerState("cache"), LinuxPod::ContainerState::created);
  std::vector<std::string> lines;
  for (const auto& line : sink->lines())
    if (line.starts_with("pod volume")) lines.push_back(line);
  // One warning for each volume. The failed root unmount is not among them, because the filter
  // takes only lines that begin with "pod volume".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("pod volume /run/volumes/data stays mounted: "));
  EXPECT_THAT(lines[0], HasSubstr("device busy"));
  EXPECT_THAT(lines[1], HasSubstr("pod volume /run/volumes/logs stays mounted: "));
  // A stopped pod counts as not created, so a second stop is an error here, whereas stopping a
  // container again is accepted.
  EXPECT_VANTREL_ERROR(p->stop(), invalidState, "failed to stop: pod must be created");

  // And up again: every container is created anew.
  p->create();
  EXPECT_EQ(p->containerState("db"), LinuxPod::ContainerState::created);
  // A stopped pod is not given its old VM back: coming up again makes a second one.
  EXPECT_EQ(vmm->created, 2);
}

TEST_F(Pods, AVMThatWillNotStopIsAskedTwiceAndErrsThePod) {
  const auto p = pod();
  p->create();
  vmm->lastVM->failStop = true;
  EXPECT_VANTREL_ERROR(p->stop(), internalError, "the VM would not stop");
  // One stop() makes two attempts on the VM before giving up.
  EXPECT_EQ(vmm->lastVM->stops, 2);
  EXPECT_VANTREL_ERROR(p->stop(), internalError, "the VM would not stop");
  // The count stays at 2: the pod is now errored and repeats the stored error without asking the
  // VM again.
  EXPECT_EQ(vmm->lastVM->stops, 2);
}

TEST_F(Pods, HotAddNeedsAVMThatCanAttachStorage) {
  const auto p = pod();
  p->create();
  // Once the pod is created, adding a container has to attach its root to the running VM at once,
  // so the lack of hotplug shows here and not at start.
  EXPECT_VANTREL_ERROR(p->addContainer("late", rootfs(), bare), unsupported, "hotplug not supported");
  // The refused container leaves no entry behind, so its id remains free.
  EXPECT_TRUE(p->listContainers().empty());
}

TEST_F(Pods, HotAddAttachesMountsAndPreparesTheContainerOrUndoesIt) {
  auto provider = std::make_shared<testsupport::RecordingHotplugProvider>();
  vmm->hotplugProvider = provider;
  const auto p = pod([](LinuxPod::Configuration& config) { config.hosts = Vantrel::Hosts::defaultHosts; });
  p->create();

  p->addContainer("late", rootfs({"ro", "noatime"}), bare);
  ASSERT_EQ(provider->hotplugged().size(), 1u);
  // Hot-add drops "ro" just as create() does for containers added beforehand.
  EXPECT_EQ(provider->hotplugged()[0].options, std::vector<std::string>{"noatime"});
  // The mount is registered only after the provider has attached it.
  EXPECT_THAT(provider->calls(), ElementsAre("hotplug late", "registerMounts late"));
  const auto mounts = podMounts();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].destination(), "/run/container/late/rootfs");
  // The guest mounts the device the provider reported, not the host's image path, which means
  // nothing inside the VM.
  EXPECT_EQ(mounts[0].source(), "/dev/vdb");
  EXPECT_EQ(requests<proto::ConfigureHostsRequest>("ConfigureHosts").back().location(),
            "/run/container/late/rootfs");
  EXPECT_EQ(p->containerState("late"), LinuxPod::ContainerState::created);
  // The dropped "ro" is not lost: given the root with its first options, the spec still marks it
  // read-only.
  EXPECT_TRUE(p->generateRuntimeSpec("late", {}, rootfs({"ro", "noatime"})).root->readonly);

  // Fails the last of the preparing steps, after attaching, registering and mounting, so that all
  // of these have to be undone.
  agent.fail("ConfigureHosts", grpc::StatusCode::INTERNAL, "disk full");
  EXPECT_ANY_THROW(p->addContainer("later", rootfs(), bare));
  // calls() covers the whole test, so the first two entries belong to "late". For "later" both
  // releases follow the two steps that had succeeded.
  EXPECT_THAT(provider->calls(),
              ElementsAre("hotplug late", "registerMounts late", "hotplug later", "registerMounts later",
                          "releaseHotplug later", "releaseVirtioFS later"));
  // The guest's mount is undone too, and "late", added earlier, stays untouched in the list below.
  EXPECT_EQ(requests<proto::UmountRequest>("Umount").back().path(), "/run/container/later/rootfs");
  EXPECT_THAT(p->listContainers(), ElementsAre("late"));

  provider->fail("hotplug");
  EXPECT_VANTREL_ERROR(p->addContainer("never", rootfs(), bare), internalError, "hotplug failed for never");
  EXPECT_EQ(provider->calls().back(), "hotplug never");  // nothing attached, nothing to undo
}

TEST_F(Pods, RuntimeSpecOfAPodContainer) {
  const auto p = pod([](LinuxPod::Configuration& config) { config.hostname = "podhost"; });
  // Builds the spec straight from a configuration without adding a container or creating the pod,
  // so generateRuntimeSpec() needs neither.
  const auto spec = [&](const std::function<void(LinuxPod::ContainerConfiguration&)>& configure,
                        std::vector<std::string> options = {}) {
    LinuxPod::ContainerConfiguration config;
    if (configure) configure(config);
    return p->generateRuntimeSpec("db", config, rootfs(std::move(options)));
  };

  const auto plain = spec({});
  EXPECT_EQ(plain.hostname, "podhost");
  EXPECT_EQ(plain.root->path, "/run/container/db/rootfs");
  EXPECT_FALSE(plain.root->readonly);
  EXPECT_EQ(plain.linux->cgroupsPath, "/container/pod/web/db");
  // No limits are set by default, unlike a lone container, whose spec carries its CPU and memory
  // sizes.
  EXPECT_FALSE(plain.linux->resources->cpu || plain.linux->resources->memory);
  // The unified and sysctl maps are present but empty, which differs from being absent.
  EXPECT_TRUE(plain.linux->resources->unified && plain.linux->resources->unified->empty());
  EXPECT_TRUE(plain.linux->sysctl && plain.linux->sysctl->empty());
  // The hostname is the container's own if set, else the pod's, else the container id, which is
  // what this pod without a hostname falls back to.
  EXPECT_EQ(LinuxPod("other", vmm, nullptr, {}).generateRuntimeSpec("db", {}, rootfs()).hostname, "db");

  // An empty string counts as set, so it beats "podhost".
  EXPECT_EQ(spec([](auto& c) { c.hostname = ""; }).hostname, "");
  const auto limited = spec([](auto& c) {
    c.cpus = 2;
    c.memoryInBytes = 536870912;
  });
  // 2 CPUs times the period of 100000 give a quota of 200000.
  EXPECT_EQ(*limited.linux->resources->cpu->quota, 200000);
  EXPECT_EQ(*limited.linux->resources->cpu->period, 100000u);
  EXPECT_EQ(*limited.linux->resources->memory->limit, 536870912);
  const auto unlimited = spec([](auto& c) {
    c.cpus = 0;
    c.memoryInBytes = 0;
  });
  // Zero means no limit and leaves the entry out; a written quota or limit of 0 would be something
  // else.
  EXPECT_FALSE(unlimited.linux->resources->cpu || unlimited.linux->resources->memory);
  // The largest 64-bit value, 18446744073709551615, does not fit the signed limit and would turn
  // into -1, so the limit is left out.
  const auto tooLarge = spec([](auto& c) { c.memoryInBytes = ~std::uint64_t(0); });
  EXPECT_FALSE(tooLarge.linux->resources->memory);  // not wrapped to a negative limit

  const auto withInit = spec([](auto& c) {
    c.useInit = true;
    c.process.arguments = {"sh", "-c", "true"};
  });
  EXPECT_THAT(withInit.process->args, ElementsAre("/.vt-init", "--", "sh", "-c", "true"));
  // "ro" is found at any position in the list, not only at the front.
  EXPECT_TRUE(spec({}, {"nodev", "ro"}).root->readonly);
  // Options are compared whole and not split at commas, so "ro,noatime" as one entry does not make
  // the root read-only.
  EXPECT_FALSE(spec({}, {"ro,noatime"}).root->readonly);
}

}  // namespace
