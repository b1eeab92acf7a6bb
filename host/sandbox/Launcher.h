// Makes sandbox processes. A sandbox must die with the process that owns it
// (the kernel signals it when its parent thread ends), so every sandbox is
// made by one thread that lives as long as the process.
#pragma once

#include <sys/types.h>

#include "VantrelOS/UniqueDescriptor.h"
#include "sandbox/SandboxChild.h"

namespace sandbox {

struct LaunchedProcess {
  pid_t pid = -1;
  VantrelOS::UniqueDescriptor pidfd;  // a process descriptor, readable once the process has ended
};

// A new process in new mount, PID, network, UTS and IPC namespaces, running
// runSandboxChild(plan). Throws std::system_error.
LaunchedProcess launchSandboxProcess(const ChildPlan& plan);

}  // namespace sandbox
