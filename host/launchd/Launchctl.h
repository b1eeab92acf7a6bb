// The `launchctl` commands of the per-user domain:
//   managername                      the session type ("Background")
//   list [label]                     loaded jobs: "PID\tStatus\tLabel" lines
//   bootstrap <domain> <plist>       load a job and start its supervisor
//   bootout <domain>/<label>         stop the job and unload it
//   kickstart [-k] <domain>/<label>  start the job; -k restarts a running one
//   kill <signal> <domain>/<label>   send a signal to the job's process
//   print <domain>[/<label>]         describe the domain or one job
// The domain is "user/<uid>" or "gui/<uid>" of the calling user (both name
// the one per-user domain), or "system" for root. Exit statuses: ExitStatus.h.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "launchd/Supervisor.h"

namespace launchd {

// Runs one command; `arguments` excludes the program name. Single-threaded
// callers only (bootstrap forks the job's supervisor).
int runLaunchctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 SupervisorTimings timings = {});

}  // namespace launchd
