// The owner process of one sandbox for the crash tests: boots it and waits to
// be killed.
#pragma once

namespace sandboxtests {

// argv: "--boot-helper" <state root> <cgroup parent> <init image> <kernel>.
// Boots a sandbox of the test guest with a NAT interface and then sleeps.
int runBootHelper(int argc, char** argv);

}  // namespace sandboxtests
