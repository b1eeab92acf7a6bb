// create(): one VM for the whole pod, every registered container's root
// filesystem and the pod's volumes attached at boot, and the guest prepared
// through one agent connection. Checks run before anything is made, so a
// refused pod is left as it was; once the VM runs, a failure stops it again
// and leaves the pod errored.
#include <algorithm>
#include <set>

#include "Vantrel/GuestMounts.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxPod.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IgnoringFailure.h"

namespace Vantrel {

namespace {

// Collects the mounts of all containers and volumes into one map keyed by owner, boots a VM from
// it, then reads the attached filesystems back by the same keys to mount them in the guest.
// Containers use their own ids as keys and the volumes use the pod's id. Guest results are
// gathered in local variables and reach the pod's state only in the final commit. The pod's lock
// is held throughout, so no container can be added halfway.
constexpr std::uint32_t directoryPermissions = 0755;

bool isShared(const Mount& mount) {
  return mount.runtimeOptions().kind() == Mount::RuntimeOptions::Kind::shared;
}

bool isShare(const Mount& mount) {
  return mount.runtimeOptions().kind() == Mount::RuntimeOptions::Kind::virtiofs;
}

// An unknown id gives an empty list, which callers check for. The result is a copy, so it may
// outlive the map passed in.
std::vector<AttachedFilesystem> attachedTo(const std::map<std::string, std::vector<AttachedFilesystem>>& all,
                                           const std::string& id) {
  const auto found = all.find(id);
  return found == all.end() ? std::vector<AttachedFilesystem>{} : found->second;
}

}  // namespace

// Starts the process whose PID namespace the containers join later, when startNamespaces() reads
// its PID. `pause` is set only after a successful start, so it stays null on failure.
void LinuxPod::setUpPause(const std::shared_ptr<VirtualMachineAgent>& agent,
                          const std::shared_ptr<VirtualMachineInstance>& vm,
                          std::shared_ptr<LinuxProcess>& pause) {
  const auto pauseRoot = containerRoot(pauseID());
  // The pause process has no root filesystem of its own: the guest's
  // programs are all it needs.
  agent->mount(ociMount("", "/sbin", pauseRoot + "/sbin", {"bind"}));
  auto spec = createDefaultRuntimeSpec(pauseID(), id_);
  spec.process->args = {"/sbin/revovid", "pause"};
  spec.hostname = "";
  // The default spec's mounts and namespaces are replaced as a whole, so the lists built here are
  // the complete ones.
  spec.mounts.clear();
  for (const auto& mount : LinuxContainer::defaultMounts())
    spec.mounts.push_back(ociMount(mount.type, mount.source, mount.destination, mount.options));
  using Type = VantrelOCI::LinuxNamespaceType;
  spec.linux->namespaces.clear();
  // No network namespace: the pause process, like every container, uses the VM's.
  for (const auto type : {Type::cgroup, Type::ipc, Type::mount, Type::pid, Type::uts})
    spec.linux->namespaces.push_back({type, ""});
  // The process keeps the set-up's connection, which ends with the set-up;
  // the pause process itself lives until the VM stops.
  auto process = std::make_shared<LinuxProcess>(pauseID(), pauseID(), std::move(spec), LinuxProcess::Stdio{},
                                                std::nullopt, agent, vm, logger_);
  process->start();
  pause = process;
  debug("Pause container started", {{"pid", std::to_string(process->pid())}});
}

void LinuxPod::create() {
  state_.withLock([&](State& state) {
    // A. Checks and the VM description.
    validateForCreate(state.phase);
    std::map<std::string, std::vector<Mount>> mountsByID;
    for (const auto& [id, container] : state.containers) {
      // A copy is changed, so the record keeps the caller's read-only option for the runtime spec
      // built at start.
      auto rootfs = container.rootfs;
      rootfs.options = withoutReadOnly(std::move(rootfs.options));
      auto& list = mountsByID[id];
      // The root filesystem must be first in its list: the guest set-up takes the front entry as
      // the root, and startMounts() skips it. Shared mounts are left out, as they refer to volumes
      // attached under the pod's id.
      list.push_back(std::move(rootfs));
      for (const auto& mount : container.fileMountContext.transformedMounts)
        if (!isShared(mount)) list.push_back(mount);
    }
    std::set<std::string> volumeNames;
    for (const auto& volume : config_.volumes) {
      // The name becomes one path component below "/run/volumes": "data" is accepted, while ".."
      // would name "/run" and "a/b" a nested path. The explicit length 2 keeps the NUL in the
      // search set, which a plain literal would lose.
      if (!volume.name.empty() && volume.name != "." && volume.name != ".." &&
          volume.name.find_first_of(std::string("/\0", 2)) == std::string::npos) {
        if (!volumeNames.insert(volume.name).second)
          throw VantrelError(VantrelError::Code::invalidArgument,
                             "duplicate pod volume name \"" + volume.name + "\"");
        continue;
      }
      auto name = volume.name;
      // A NUL would cut the message short wherever it is read as a C string.
      std::replace(name.begin(), name.end(), '\0', '?');
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "pod volume name \"" + name + "\" cannot name a guest path");
    }
    for (const auto& [id, container] : state.containers)
      for (const auto& mount : container.config.mounts)
        if (isShared(mount) && !volumeNames.count(mount.source))
          throw VantrelError(VantrelError::Code::invalidArgument,
                             "container " + id + " references unknown pod volume \"" + mount.source + "\"");
    // The volumes are added in configuration order, and the guest set-up later pairs them with
    // their attachments by position.
    if (!config_.volumes.empty())
      for (const auto& volume : config_.volumes) mountsByID[id_].push_back(volume.toMount());
    // Must be worked out before the map is moved into the VM description below.
    bool shares = false;
    for (const auto& [id, list] : mountsByID)
      shares = shares || std::any_of(list.begin(), list.end(), isShare);
    VMConfiguration configuration(config_.cpus, config_.memoryInBytes, config_.interfaces,
                                  std::move(mountsByID), config_.bootLog, config_.virtualization);
    configuration.extensions = config_.extensions;

    // B. The VM.
    auto vm = vmm_->create(StandardVMConfig(std::move(configuration)));
    auto relayManager = std::make_shared<UnixSocketRelayManager>(vm);
    try {
      vm->start();
    } catch (...) {
      // A start that failed after the guest came up must not leave it running.
      if (vm->state() == VirtualMachineInstanceState::running) {
        try {
          vm->stop();
        } catch (...) {
        }
      }
      // The phase has not been touched yet, so create() can be called again.
      throw;
    }

    // C. The guest.
    const auto containers = state.containers;
    std::shared_ptr<LinuxProcess> pause;
    // Holds changed copies of the file mount contexts until the commit, so a failed set-up leaves
    // the records as they were.
    std::map<std::string, FileMountContext> fileMounts;
    try {
      withAgentConnection(*vm, [&](const std::shared_ptr<VirtualMachineAgent>& connection) {
        auto& agent = *connection;
        agent.standardSetup();
        if (shares) {
          agent.mkdir("/run/virtiofs", true, directoryPermissions);
          if (vm->virtiofsLayout() == VirtiofsLayout::perTag) {
            // Containers that share one host directory have the same tag, and a tag is mounted
            // once: two containers listing the same source cause one mkdir and one mount.
            std::set<std::string> seen;
            for (const auto& [owner, list] : vm->mounts())
              for (const auto& attached : list) {
                if (attached.type != "virtiofs" || !seen.insert(attached.source).second) continue;
                agent.mkdir("/run/virtiofs/" + attached.source, true, directoryPermissions);
                agent.mount(ociMount("virtiofs", attached.source, "/run/virtiofs/" + attached.source, {}));
              }
          } else {
            agent.mount(ociMount("virtiofs", "virtiofs", "/run/virtiofs", {}));
          }
        }
        if (config_.shareProcessNamespace) setUpPause(connection, vm, pause);
        for (const auto& [id, container] : containers) {
          const auto list = attachedTo(vm->mounts(), id);
          // Without this check, front() on an empty list would be undefined behaviour.
          if (list.empty())
            throw VantrelError(VantrelError::Code::notFound, "rootfs mount not found for container " + id);
          const auto& first = list.front();
          agent.mount(ociMount(first.type, first.source, containerRoot(id), first.options));
        }
        for (const auto& [id, container] : containers) {
          if (container.fileMountContext.preparedMounts.empty()) continue;
          // Copied because the snapshot is const and mounting the holding directories changes the
          // context. startMounts() needs the changed one for its bind mounts.
          auto context = container.fileMountContext;
          context.mountHoldingDirectories(attachedTo(vm->mounts(), id), agent);
          fileMounts.insert_or_assign(id, std::move(context));
        }
        const auto attachedVolumes = attachedTo(vm->mounts(), id_);
        for (std::size_t i = 0; i < config_.volumes.size(); ++i) {
          const auto& volume = config_.volumes[i];
          // Fewer attachments than volumes means the pairing by position has run out; the error
          // names the first volume left without one.
          if (i >= attachedVolumes.size())
            throw VantrelError(VantrelError::Code::notFound,
                               "attached filesystem not found for pod volume \"" + volume.name + "\"");
          agent.mount(ociMount(volume.format, attachedVolumes[i].source, volumePath(volume.name),
                               attachedVolumes[i].options));
        }
        // Comes after the root filesystems are mounted, since relay paths are resolved against
        // containerRoot().
        for (const auto& [id, container] : containers)
          for (const auto& socket : container.config.sockets)
            relayUnixSocket(socket, id, *relayManager, agent);
        // Names follow the configuration order: the first interface is "eth0" and is the only one
        // passed true, the second is "eth1" and is passed false.
        for (std::size_t i = 0; i < config_.interfaces.size(); ++i)
          agent.setupInterface(*config_.interfaces[i], "eth" + std::to_string(i), i == 0, logger_);
        for (const auto& [id, container] : containers) {
          // A container's own setting replaces the pod's as a whole; the two are not merged. With
          // neither set, the agent is not called.
          if (const auto& dns = container.config.dns ? container.config.dns : config_.dns)
            agent.configureDNS(*dns, containerRoot(id));
          if (const auto& hosts = container.config.hosts ? container.config.hosts : config_.hosts)
            agent.configureHosts(*hosts, containerRoot(id));
        }
      });
    } catch (...) {
      // Taken before the clean-up so that the phase keeps the original cause. Clean-up errors are
      // ignored for the same reason, and the relays stop before the VM they depend on.
      const auto error = std::current_exception();
      VantrelExtras::ignoringFailure([&] { relayManager->stopAll(); });
      VantrelExtras::ignoringFailure([&] { vm->stop(); });
      state.phase = Errored{error};
      throw;
    }

    // D. Commit.
    state.pauseProcess = pause;
    // Tells a later hot-add whether the single share mount exists already. It stays false when no
    // container brought a share, and the first hot-added share then makes the mount.
    state.unifiedVirtiofsMounted = shares && vm->virtiofsLayout() == VirtiofsLayout::unified;
    for (auto& [id, context] : fileMounts)
      if (const auto found = state.containers.find(id); found != state.containers.end())
        found->second.fileMountContext = std::move(context);
    // Applies to each record whatever its earlier state, so a container stopped in an earlier run
    // can be started again.
    for (auto& [id, container] : state.containers) container.state = ContainerState::created;
    // Set last: from here on createdState() hands out this VM and its relays.
    state.phase = CreatedState{vm, relayManager};
  });
}

}  // namespace Vantrel
