// The inside of a VZVirtualMachine, shared with its socket devices: state,
// the sandbox of the current boot, and the worker thread that runs every
// operation that waits for the kernel.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "VantrelOS/SerialQueue.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "sandbox/Sandbox.h"
#include "sandbox/SandboxDirectory.h"
#include "sandbox/Settings.h"
#include "sandbox/VirtualMachine.h"

namespace sandbox {

class VirtualMachineEngine {
 public:
  VirtualMachineEngine(VZVirtualMachineConfiguration configuration, VantrelOS::SerialQueue queue);
  ~VirtualMachineEngine();

  const VantrelOS::SerialQueue& queue() const { return queue_; }
  const Settings& settings() const { return settings_; }
  const SandboxDirectory& directory() const { return *directory_; }

  VZVirtualMachineState state() const;
  std::optional<pid_t> pid() const;

  void start(VZVirtualMachine::CompletionHandler handler);
  void stop(VZVirtualMachine::CompletionHandler handler);
  void pause(VZVirtualMachine::CompletionHandler handler);
  void resume(VZVirtualMachine::CompletionHandler handler);

  // Runs the job on the worker thread, after the jobs before it.
  void submit(std::function<void()> job);
  // Ends the sandbox and the worker; nothing runs afterwards.
  void shutdown();

 private:
  // Moves from one of the allowed states to `next`; false (and the handler
  // gets the error) otherwise.
  bool transition(std::initializer_list<VZVirtualMachineState> from, VZVirtualMachineState next,
                  const char* action, const VZVirtualMachine::CompletionHandler& handler);
  void setState(VZVirtualMachineState state, std::optional<pid_t> pid);
  void report(const VZVirtualMachine::CompletionHandler& handler, std::exception_ptr error) const;
  void work();
  void wake();

  VZVirtualMachineConfiguration configuration_;
  VantrelOS::SerialQueue queue_;
  Settings settings_;
  std::unique_ptr<SandboxDirectory> directory_;

  mutable std::mutex mutex_;
  VZVirtualMachineState state_ = VZVirtualMachineState::stopped;
  std::optional<pid_t> pid_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;

  std::unique_ptr<Sandbox> sandbox_;  // the worker's alone
  VantrelOS::UniqueDescriptor wake_;
  std::thread worker_;
};

}  // namespace sandbox
