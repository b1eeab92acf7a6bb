// A virtual machine of the stand-in: a sandbox booted from a configuration.
// Lifecycle calls report through completion handlers on the machine's queue;
// the work itself runs on a thread of the machine's own, which also notices
// when the sandbox ends by itself (it is then stopped and cleaned up).
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOS/SerialQueue.h"
#include "sandbox/SocketDevice.h"
#include "sandbox/VirtualMachineConfiguration.h"

namespace sandbox {

enum class VZVirtualMachineState {
  stopped,
  running,
  paused,
  error,
  starting,
  pausing,
  resuming,
  stopping,
  saving,
  restoring,
};

const char* describe(VZVirtualMachineState state);

class VZVirtualMachine {
 public:
  using CompletionHandler = std::function<void(std::exception_ptr error)>;

  // Takes a validated configuration. Makes the sandbox's directory (and
  // sweeps, once per process and state root, what crashed owners left);
  // throws VZError.
  VZVirtualMachine(VZVirtualMachineConfiguration configuration, VantrelOS::SerialQueue queue);
  // Ends a sandbox that still runs and removes its directory.
  ~VZVirtualMachine();
  VZVirtualMachine(const VZVirtualMachine&) = delete;
  VZVirtualMachine& operator=(const VZVirtualMachine&) = delete;

  VZVirtualMachineState state() const;
  // One VZVirtioSocketDevice per configured socket device.
  const std::vector<std::shared_ptr<VZSocketDevice>>& socketDevices() const { return socketDevices_; }

  // From stopped (or error): boots. Errors are VZErrors.
  void start(CompletionHandler completionHandler);
  // From running or paused: ends every process of the sandbox at once and
  // releases its resources.
  void stop(CompletionHandler completionHandler);
  // From running: freezes every process; from paused: thaws them.
  void pause(CompletionHandler completionHandler);
  void resume(CompletionHandler completionHandler);

  // The sandbox's first process while one runs (Linux only).
  std::optional<pid_t> processIdentifier() const;
  const std::string& identifier() const;

 private:
  std::shared_ptr<VirtualMachineEngine> engine_;
  std::vector<std::shared_ptr<VZSocketDevice>> socketDevices_;
};

}  // namespace sandbox
