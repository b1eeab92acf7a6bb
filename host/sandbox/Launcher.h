// Makes sandbox processes. A sandbox dies with the thread that made it (the
// kernel kills it when its parent thread ends, so a crashed owner leaves no
// sandbox running): make it from a thread that lives at least as long as the
// sandbox, such as the machine's own worker.
#pragma once

#include <sys/types.h>

#include "VantrelOS/UniqueDescriptor.h"
#include "sandbox/SandboxChild.h"

namespace sandbox {

struct LaunchedProcess {
  pid_t pid = -1;
  VantrelOS::UniqueDescriptor pidfd;  // a process descriptor, readable once the process has ended
};

// A new process of the calling thread in new mount and PID namespaces,
// running runSandboxChild(plan), which makes the rest. Throws std::system_error.
LaunchedProcess launchSandboxProcess(const ChildPlan& plan);

}  // namespace sandbox
