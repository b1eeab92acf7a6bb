// stop(): every step is tried in a fixed order, the first failure is kept,
// and the VM is stopped last whatever happened before.
#include "Vantrel/LinuxContainer.h"
#include "VantrelError/VantrelError.h"

namespace Vantrel {

void LinuxContainer::stop() {
  state_.withLock([&](State& state) {
    // Stopping a stopped container does nothing, so a repeated call is harmless.
    if (std::holds_alternative<Stopped>(state)) return;
    std::optional<StartedState> started;
    std::shared_ptr<VirtualMachineInstance> vm;
    std::shared_ptr<UnixSocketRelayManager> relayManager;
    if (auto* running = std::get_if<StartedState>(&state)) {
      // A copy, so the loops below walk their own process table, and started also tells later
      // steps whether there were processes to end.
      started = *running;
      vm = running->vm;
      relayManager = running->relayManager;
    } else {
      auto& created = createdState(state, "stop");
      vm = created.vm;
      relayManager = created.relayManager;
    }

    std::exception_ptr firstFailure;
    // Must be called from inside a catch block, because it reads the current exception. Every
    // failure is logged, but only the first is kept for the caller.
    const auto record = [&](const std::string& prefix) {
      const auto error = std::current_exception();
      log(prefix + describeError(error));
      if (!firstFailure) firstFailure = error;
    };

    try {
      relayManager->stopAll();
    } catch (...) {
      record("failed to stop relay manager: ");
    }

    try {
      withAgent(*vm, [&](VirtualMachineAgent& agent) {
        // The writable layer has no journal: whatever ends the clean-up
        // early, the layer is still unmounted and synced before the VM goes.
        std::exception_ptr cleanupFailure;
        try {
          if (!config_.sockets.empty()) {
            auto* relayAgent = dynamic_cast<SocketRelayAgent*>(&agent);
            if (!relayAgent)
              throw VantrelError(VantrelError::Code::unsupported,
                                 "VirtualMachineAgent does not support relaySocket surface");
            for (const auto& socket : config_.sockets) relayAgent->stopSocketRelay(socket);
          }
          if (started) {
            // Signal 9 is SIGKILL. The processes are ended and the init process is waited for
            // before the unmounts, as a running process would keep the root filesystem busy.
            agent.kill(-1, 9);
            agent.waitProcess(id_, id_, 5);
          }
        } catch (...) {
          cleanupFailure = std::current_exception();
        }
        const auto base = "/run/container/" + id_;
        // The root filesystem comes off first: with a writable layer it is stacked on upper and
        // lower, which stay in use until it is gone.
        std::vector<std::string> unmounts{base + "/rootfs"};
        if (writableLayer_) unmounts.insert(unmounts.end(), {base + "/upper", base + "/lower"});
        for (const auto& path : unmounts) {
          // Each path has its own try, so one failed unmount does not keep the others or the sync
          // from running.
          try {
            agent.umount(path, 0);
          } catch (...) {
            if (!cleanupFailure) cleanupFailure = std::current_exception();
          }
        }
        try {
          agent.sync();
        } catch (...) {
          if (!cleanupFailure) cleanupFailure = std::current_exception();
        }
        // Raised only after the sync, so that the outer handler records it like any other step's
        // failure.
        if (cleanupFailure) std::rethrow_exception(cleanupFailure);
      });
    } catch (...) {
      record("failed during guest cleanup: ");
    }

    if (started) {
      // Exec'd processes are deleted before the init process, and one failure does not stop the
      // rest.
      for (const auto& [processID, process] : started->vendedProcesses) {
        try {
          process->_delete();
        } catch (...) {
          record("failed to delete process " + processID + ": ");
        }
      }
      try {
        started->process->delete_();
      } catch (...) {
        record("failed to delete init process: ");
      }
    }

    try {
      vm->stop();
    } catch (...) {
      const auto vmError = std::current_exception();
      log("failed to stop VM: " + describeError(vmError));
      // An earlier failure wins over the VM's own. If the relay manager failed and then the VM did
      // too, the caller gets the relay error and the VM error is only in the log.
      const auto error = firstFailure ? firstFailure : vmError;
      state = Errored{error};
      std::rethrow_exception(error);
    }
    // The VM is down by now, yet the container ends as Errored and not Stopped, so that the
    // failure is not lost.
    if (firstFailure) {
      state = Errored{firstFailure};
      std::rethrow_exception(firstFailure);
    }
    state = Stopped{};
  });
}

}  // namespace Vantrel
