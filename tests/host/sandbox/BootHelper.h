// Owner processes for the crash tests: they are killed in the middle of
// their work.
#pragma once

namespace sandboxtests {

// argv: "--boot-helper" <state root> <cgroup parent> <init image> <kernel>.
// Boots a sandbox of the test guest with a NAT interface and then sleeps.
int runBootHelper(int argc, char** argv);

// argv: "--namespace-maker" <file>. Holds <file> open and makes sandbox user
// namespaces one after another until killed.
int runNamespaceMaker(int argc, char** argv);

}  // namespace sandboxtests
