// The first moments of a container process, run by the agent's own program
// in the new process (a fresh, single-threaded program): it joins or sets up
// the namespaces, the root filesystem and its mounts, applies the process
// settings of the runtime spec (user, capabilities, limits, working
// directory, environment, terminal) and replaces itself with the container's
// program once the agent says start.
//
// It talks to the agent over descriptor 3, a sequenced-packet socket: the
// agent sends "P" once the process is in its control groups and "S" to
// start; the process answers "R" when ready, or "E" and the reason when a
// step failed. A successful start closes the socket (it is close-on-exec).
#pragma once

namespace agent {

inline constexpr const char* containerProcessFlag = "--container-process";
inline constexpr int controlDescriptor = 3;

// argv: <program> --container-process <bundle directory> create
//       <program> --container-process <bundle directory> join <pid of the container's first process>
// Returns only when exec failed; the exit status to use then.
int runContainerProcess(int argc, char** argv);

}  // namespace agent
