// The supervisor of one loaded job: a detached process that holds the job's
// lock for as long as the job is loaded, starts the job's program (at load
// when it runs at load or is kept alive, and on request), restarts it when it
// is kept alive, and stops it when the job is unloaded. A job dies with its
// supervisor.
//
// It also holds the listening sockets of the job's Mach services from load
// to unload and hands them to each start of the job; while the job has no
// process, a client connecting to one of them starts it.
//
// Requests arrive as signals: SIGUSR1 starts the job unless it runs,
// SIGUSR2 stops a running job and starts it again, SIGTERM unloads.
#pragma once

#include <chrono>
#include <filesystem>

#include "launchd/JobDefinition.h"
#include "launchd/JobStore.h"

namespace launchd {

struct SupervisorTimings {
  // The least time between two starts of a job that is kept alive.
  std::chrono::milliseconds throttleInterval{1000};
  // How long a job has after SIGTERM before its process group is killed.
  std::chrono::milliseconds exitTimeout{5000};
};

// Starts the supervisor of a job whose directory (with its lock file) has
// been made, and returns once the supervisor holds the lock and has made its
// first start, if any. Throws std::runtime_error when it cannot be started.
// Must be called from a single-threaded process: the supervisor is forked.
void startSupervisor(const JobDefinition& job, const std::filesystem::path& jobDirectory,
                     const std::filesystem::path& runtimeDirectory, SupervisorTimings timings = {});

}  // namespace launchd
