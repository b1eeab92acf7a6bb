// The owner of one container for the crash tests: makes and starts it
// through a container manager, says so, and waits to be killed.
#pragma once

namespace containertests {

// argv: "--owner-helper" <state root> <cgroup parent> <store> <kernel>
// <init reference> <image reference> <container id> <ready file>.
int runOwnerHelper(int argc, char** argv);

}  // namespace containertests
