// One container process as a runtime runs it, between its creation and its end.
#pragma once

#include <sys/types.h>

#include "ChildReaper.h"

namespace agent {

class RuntimeProcess {
 public:
  virtual ~RuntimeProcess() = default;
  // The process id in the guest; -1 until there is a process.
  virtual pid_t pid() const = 0;
  // Runs the container's program. Throws RPCError when it cannot be run.
  virtual void start() = 0;
  // Throws RPCError(notFound) once the process has gone.
  virtual void signal(int signal) const = 0;
  // Blocks until the process has ended; called once.
  virtual ChildReaper::Exit waitForExit() = 0;
};

}  // namespace agent
