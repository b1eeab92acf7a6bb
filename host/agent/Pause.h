// The pause process of a pod: the first process of the PID namespace the
// pod's containers join. It only holds that namespace, reaps the orphans the
// namespace's other processes leave to it, and ends on SIGTERM, SIGINT or
// SIGHUP.
#pragma once

namespace agent {

inline constexpr const char* pauseMode = "pause";

// The exit status.
int runPause();

}  // namespace agent
