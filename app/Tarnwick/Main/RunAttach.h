// What an attached run does while its container runs: its log copied to
// standard output until the container stops, and, with --rm, a notice for
// an interrupt, which leaves the container running.
#pragma once

#include <string>

#include "Tarnwick/Main/CLIOutput.h"

namespace RunAttach {

// Copies what the container's log holds and what it gets afterwards to
// standard output; returns once the container no longer runs. Without a
// log: a warning, and nothing to wait for here.
void followLog(const std::string& id, CLIOutput output);

// From now on SIGINT writes the detach notice for the container and ends
// the process with status 130.
void armInterruptNotice(const std::string& id);
// SIGINT's disposition from before armInterruptNotice.
void disarmInterruptNotice();

}  // namespace RunAttach
