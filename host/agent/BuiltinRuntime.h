// The agent's own way of running a container process when no OCI runtime
// can: it starts its own program in the new namespaces (or in those of the
// container's first process), which sets the process up and waits for the
// start (see ContainerProcess.h).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "Cgroups.h"
#include "ChildReaper.h"
#include "RuntimeProcess.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace agent {

class BuiltinProcess final : public RuntimeProcess {
 public:
  struct Launch {
    std::string bundle;            // holds config.json
    std::array<int, 3> stdio{};    // descriptors 0, 1 and 2 of the process
    std::optional<pid_t> joining;  // the container's first process, for a process run in it
    const ContainerGroups* groups = nullptr;
  };

  // Starts the process and waits until it is set up. Throws RPCError with
  // the step that failed; nothing is left running then.
  BuiltinProcess(ChildReaper& reaper, int agentProgram, const VantrelOCI::Spec& spec, const Launch& launch);
  ~BuiltinProcess() override;
  BuiltinProcess(const BuiltinProcess&) = delete;
  BuiltinProcess& operator=(const BuiltinProcess&) = delete;

  pid_t pid() const override { return pid_; }
  void start() override;
  void signal(int signal) const override;
  ChildReaper::Exit waitForExit() override;

 private:
  ChildReaper& reaper_;
  VantrelOS::UniqueDescriptor control_;
  VantrelOS::UniqueDescriptor pidfd_;
  pid_t pid_ = -1;
  std::atomic<bool> waited_{false};
};

}  // namespace agent
