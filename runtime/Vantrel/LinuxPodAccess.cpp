// Direct access to a created pod's VM: vsock connections, the VM itself,
// filesystem operations inside a container, and more socket relays.
#include <filesystem>

#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxPod.h"
#include "Vantrel/Revovid.h"
#include "VantrelError/VantrelError.h"

namespace Vantrel {

// These calls take the pod's lock, get the VM from createdState() and do their guest work while
// still holding the lock, so a slow guest holds up the pod's other operations. A direct connection
// needs the VM alone. The container calls look the id up with record() first and then talk to the
// guest over an agent connection that withAgent() provides.
VantrelOS::FileHandle LinuxPod::dialVsock(std::uint32_t port) {
  return state_.withLock([&](State& state) { return createdState(state.phase, "dialVsock").vm->dial(port); });
}

void LinuxPod::filesystemOperation(const std::string& containerID, FilesystemOperation operation,
                                   const std::string& path) {
  state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "filesystemOperation");
    if (record(state, containerID).state != ContainerState::started)
      throw VantrelError(VantrelError::Code::invalidState,
                         "container " + containerID + " must be started to perform filesystem operations");
    withAgent(*created.vm, [&](VirtualMachineAgent& agent) {
      // The operation is a Revovid one, not part of the general agent interface; the cast gives
      // null for another kind of agent.
      auto* revovid = dynamic_cast<Revovid*>(&agent);
      if (!revovid)
        throw VantrelError(VantrelError::Code::unsupported, "filesystemOperation requires Revovid agent");
      // A leading "/" does not leave the container's root.
      const auto guestPath =
          std::filesystem::path(containerRoot(containerID)) / std::filesystem::path(path).relative_path();
      // For container "web" and path "/etc/hosts" this is "/run/container/web/rootfs/etc/hosts".
      // Joining the absolute path itself would have replaced the root.
      revovid->filesystemOperation(operation, guestPath.string());
    });
  });
}

void LinuxPod::relayUnixSocket(const std::string& containerID, const UnixSocketConfiguration& socket) {
  state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "relayUnixSocket");
    // The result is dropped: the lookup only makes an unknown id fail before a relay is set up.
    record(state, containerID);
    withAgent(*created.vm, [&](VirtualMachineAgent& agent) {
      relayUnixSocket(socket, containerID, *created.relayManager, agent);
    });
  });
}

}  // namespace Vantrel
