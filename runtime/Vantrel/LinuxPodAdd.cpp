// addContainer(): a container is registered for the next create(), or added
// to the running VM at once where the VM can attach storage while it runs.
// A hot-add records the container only once every step has succeeded; a
// failed one detaches what it attached.
#include <set>

#include "Vantrel/GuestMounts.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxPod.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IgnoringFailure.h"

namespace Vantrel {

using VantrelExtras::ignoringFailure;

namespace {

// Takes a container's configuration under the pod's lock and either stores it for the next boot or
// carries it through the attach sequence at once. That sequence goes from host to guest: attach
// the storage, open an agent connection, mount, then configure name resolution and sockets. It is
// split into two undo stages, because what must be undone differs before and after the connection
// exists.
constexpr std::uint32_t directoryPermissions = 0755;

// Runs `cleanup` and passes the failure of `body` on.
template <class Body, class Cleanup>
void undoingOnFailure(Body&& body, Cleanup&& cleanup) {
  try {
    body();
  } catch (...) {
    // A cleanup that throws would replace the original error, so callers wrap its steps in
    // ignoringFailure().
    cleanup();
    throw;
  }
}

}  // namespace

void LinuxPod::addContainer(const std::string& id, const Mount& rootfs,
                            const std::function<void(ContainerConfiguration&)>& configuration) {
  checkContainerID(id);
  state_.withLock([&](State& state) {
    // Stopping a container keeps its record, so the id of a stopped container is still taken.
    if (state.containers.count(id))
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "container with id " + id + " already exists in pod");
    ContainerConfiguration config;
    // Runs under the pod's lock: a callback that calls a locking method of this pod would wait for
    // itself.
    if (configuration) configuration(config);
    auto fileMountContext = FileMountContext::prepare(config.mounts);
    PodContainer container{
        id, rootfs, std::move(config), ContainerState::registered, nullptr, std::move(fileMountContext)};
    if (std::holds_alternative<Initialized>(state.phase)) {
      state.containers.insert_or_assign(id, std::move(container));
      return;
    }
    hotAdd(state, createdState(state.phase, "addContainer"), std::move(container));
  });
}

void LinuxPod::hotAdd(State& state, const CreatedState& created, PodContainer container) {
  auto& vm = *created.vm;
  const auto& id = container.id;
  const auto rootfsPath = containerRoot(id);
  auto& fmc = container.fileMountContext;
  // The two releases are wrapped separately, so a failure of the first does not skip the second.
  const auto releaseVM = [&] {
    ignoringFailure([&] { vm.releaseHotplug(id); });
    ignoringFailure([&] { vm.releaseVirtioFS(id); });
  };

  auto rootfs = container.rootfs;
  // Only this copy loses its read-only option; the record keeps the caller's options, which
  // startContainer() passes to generateRuntimeSpec().
  rootfs.options = withoutReadOnly(std::move(rootfs.options));
  const auto attached = vm.hotplug(rootfs, id);

  std::vector<Mount> shares;
  for (const auto& mount : fmc.transformedMounts)
    if (mount.runtimeOptions().kind() == Mount::RuntimeOptions::Kind::virtiofs) shares.push_back(mount);
  std::shared_ptr<VirtualMachineAgent> agent;
  // Stage one has no agent connection to close and no guest mount to undo, so giving the
  // attachments back to the VM is enough.
  undoingOnFailure(
      [&] {
        if (!shares.empty()) vm.hotplugVirtioFS(shares, id);
        agent = vm.dialAgent();
      },
      releaseVM);

  undoingOnFailure(
      [&] {
        agent->mount(ociMount(attached.type, attached.source, rootfsPath, attached.options));
        std::vector<Mount> additional;
        for (const auto& mount : fmc.transformedMounts)
          if (mount.runtimeOptions().kind() != Mount::RuntimeOptions::Kind::shared)
            additional.push_back(mount);
        // Must come before the lookups in vm.mounts() below, and startMounts() relies on it later
        // too. Shared mounts are left out because they are binds of pod volumes inside the guest,
        // not attachments of the VM.
        vm.registerMounts(id, attached, additional);

        std::vector<std::string> tags;
        for (const auto& share : shares) tags.push_back(hashFilePath(share.source));
        if (!tags.empty()) {
          agent->mkdir("/run/virtiofs", true, directoryPermissions);
          if (vm.virtiofsLayout() == VirtiofsLayout::perTag) {
            // Tags that other containers brought in are mounted already. This container's own
            // entries are skipped, since registerMounts() has just listed them and they would hide
            // the tags still to be mounted. The same set also drops duplicates among the new tags.
            std::set<std::string> handled;
            for (const auto& [owner, list] : vm.mounts())
              if (owner != id)
                for (const auto& other : list)
                  if (other.type == "virtiofs") handled.insert(other.source);
            for (const auto& tag : tags) {
              if (!handled.insert(tag).second) continue;
              agent->mkdir("/run/virtiofs/" + tag, true, directoryPermissions);
              agent->mount(ociMount("virtiofs", tag, "/run/virtiofs/" + tag, {}));
            }
          } else if (!state.unifiedVirtiofsMounted) {
            agent->mount(ociMount("virtiofs", "virtiofs", "/run/virtiofs", {}));
            // Set as soon as the mount succeeds: the cleanup below leaves this mount in place, so
            // a later attempt must not mount it again.
            state.unifiedVirtiofsMounted = true;
          }
        }
        if (!fmc.preparedMounts.empty()) {
          const auto all = vm.mounts();
          const auto found = all.find(id);
          fmc.mountHoldingDirectories(found == all.end() ? std::vector<AttachedFilesystem>{} : found->second,
                                      *agent);
        }
        if (const auto& dns = container.config.dns ? container.config.dns : config_.dns)
          agent->configureDNS(*dns, rootfsPath);
        if (const auto& hosts = container.config.hosts ? container.config.hosts : config_.hosts)
          agent->configureHosts(*hosts, rootfsPath);
        for (const auto& socket : container.config.sockets)
          relayUnixSocket(socket, id, *created.relayManager, *agent);
        agent->close();
      },
      [&] {
        // Unmount first, while the connection is open and the storage attached. If the mount
        // itself was what failed, the error here is ignored.
        ignoringFailure([&] { agent->umount(rootfsPath, 0); });
        ignoringFailure([&] { agent->close(); });
        releaseVM();
      });

  container.state = ContainerState::created;
  state.containers.insert_or_assign(id, std::move(container));
}

void LinuxPod::relayUnixSocket(const UnixSocketConfiguration& socket, const std::string& containerID,
                               UnixSocketRelayManager& relayManager, VirtualMachineAgent& agent) {
  // The qualifier is needed: inside the class the plain name finds the member overloads, which
  // hide the namespace function.
  Vantrel::relayUnixSocket(socket, containerRoot(containerID), ports_, relayManager, agent);
}

}  // namespace Vantrel
