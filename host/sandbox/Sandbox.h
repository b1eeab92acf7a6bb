// One boot of a sandbox: its process and everything it holds (groups, loop
// devices, host ends of its interfaces). Made by booting, undone by
// terminate() or by destruction, in the order that lets the kernel let go:
// the processes end first, then links, groups and loop devices.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"
#include "sandbox/Cgroups.h"
#include "sandbox/GuestHostService.h"
#include "sandbox/LoopDevice.h"
#include "sandbox/SandboxDirectory.h"
#include "sandbox/Settings.h"
#include "sandbox/VirtualMachineConfiguration.h"

namespace sandbox {

class SandboxProcess {
 public:
  SandboxProcess(pid_t pid, VantrelOS::UniqueDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Kills the process unless it has been reaped, and reaps it.
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  pid_t pid() const { return pid_; }
  int descriptor() const { return pidfd_.get(); }
  bool hasEnded() const;
  void kill() const;
  // Waits at most `limit` for the end and reaps the process (another part
  // of the program may have reaped it already). True when it has ended.
  bool waitForEnd(std::chrono::milliseconds limit);

 private:
  pid_t pid_;
  VantrelOS::UniqueDescriptor pidfd_;
  bool reaped_ = false;
};

class Sandbox {
 public:
  // Boots: attaches the disks, makes the groups and the process, connects
  // the interfaces and waits until the init program runs. Throws VZError,
  // having undone whatever it did.
  Sandbox(const VZVirtualMachineConfiguration& configuration, SandboxDirectory& directory,
          const Settings& settings);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  pid_t pid() const { return process_->pid(); }
  int processDescriptor() const { return process_ ? process_->descriptor() : -1; }
  bool hasEnded() const { return !process_ || process_->hasEnded(); }

  // Throw VZError when the kernel does not finish in time.
  void freeze();
  void thaw();
  // Ends every process left, lets go of every resource and clears the
  // record's resources; waits for the kernel to finish. Idempotent. Throws
  // VZError when something could not be released in time (the rest is
  // released all the same).
  void terminate();

 private:
  void terminateQuietly();

  struct HostLinks {
    std::vector<std::string> names;
    ~HostLinks();
  };

  SandboxDirectory& directory_;
  Settings settings_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::unique_ptr<CgroupSet> cgroups_;
  std::unique_ptr<HostLinks> hostLinks_;
  std::unique_ptr<GuestHostService> hostService_;
  std::unique_ptr<SandboxProcess> process_;
};

}  // namespace sandbox
