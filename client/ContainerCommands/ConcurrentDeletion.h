// The deletions of `network delete` and `volume delete`: every target at
// once, each deleted name printed as it completes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"

namespace ContainerCommands {

// Runs `deleteOne` for every name concurrently and waits for all. A deleted
// name is printed on its own line of standard output; a failure is logged at
// error level as `failureMessage` with the metadata "id" (the name) and
// "error" (the error's text). Returns the failed names in the order the
// failures came.
std::vector<std::string> deleteConcurrently(const std::vector<std::string>& names,
                                            const std::function<void(const std::string&)>& deleteOne,
                                            ContainerLog::Logger log, const std::string& failureMessage);

}  // namespace ContainerCommands
