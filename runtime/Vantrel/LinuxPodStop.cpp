// stop(): the pod's relays, every guest process, the containers' root
// filesystems and the volumes are ended in that order, the guest's writes
// are flushed, and the VM stops. Failures of the guest work are logged and
// passed over; only the relays or the VM failing to stop fail the stop.
#include <spdlog/spdlog.h>

#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxPod.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IgnoringFailure.h"

namespace Vantrel {

using VantrelExtras::ignoringFailure;

// The containers' processes are not the only ones: processes exec'd into
// them belong to their callers and still hold files on the root filesystems
// and volumes. Every process of the guest ends before anything is unmounted.
void LinuxPod::endGuestProcesses(VirtualMachineInstance& vm) const {
  try {
    withAgent(vm, [](VirtualMachineAgent& agent) { agent.kill(-1, Signal::kill.rawValue); });
  } catch (...) {
    warn("failed to end the pod's guest processes: " + describeError(std::current_exception()));
  }
}

// A volume that cannot be unmounted keeps whatever the guest has not yet
// written back; the flush that follows saves it, and the log says which.
void LinuxPod::unmountVolumesAndSync(VirtualMachineInstance& vm) const {
  try {
    withAgent(vm, [&](VirtualMachineAgent& agent) {
      for (const auto& volume : config_.volumes) {
        try {
          agent.umount(volumePath(volume.name), 0);
        } catch (...) {
          warn("pod volume " + volumePath(volume.name) +
               " stays mounted: " + describeError(std::current_exception()));
        }
      }
      agent.sync();
    });
  } catch (...) {
    warn("failed to flush the pod's guest filesystems: " + describeError(std::current_exception()));
  }
}

void LinuxPod::stop() {
  state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "stop");
    auto& vm = *created.vm;
    const auto fail = [&](std::exception_ptr error) {
      ignoringFailure([&] { vm.stop(); });
      state.phase = Errored{error};
      std::rethrow_exception(error);
    };

    try {
      created.relayManager->stopAll();
    } catch (...) {
      fail(std::current_exception());
    }

    if (vm.state() != VirtualMachineInstanceState::stopped) endGuestProcesses(vm);
    std::vector<std::string> ids;
    for (const auto& [id, container] : state.containers) ids.push_back(id);
    for (const auto& id : ids) {
      auto& container = state.containers.at(id);
      if (container.state != ContainerState::started || !container.process) continue;
      const auto process = container.process;
      if (vm.state() != VirtualMachineInstanceState::stopped) {
        ignoringFailure([&] { process->kill(Signal::kill); });
        ignoringFailure([&] { process->wait(3); });
        ignoringFailure(
            [&] { withAgent(vm, [&](VirtualMachineAgent& agent) { agent.umount(containerRoot(id), 0); }); });
      }
      ignoringFailure([&] { process->delete_(); });
      container.process = nullptr;
      container.state = ContainerState::stopped;
    }
    if (vm.state() != VirtualMachineInstanceState::stopped) unmountVolumesAndSync(vm);

    try {
      vm.stop();
    } catch (...) {
      fail(std::current_exception());
    }
    state.phase = Initialized{};
  });
}

}  // namespace Vantrel
