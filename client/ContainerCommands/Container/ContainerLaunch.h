// What create, run, start and exec share: the rule for a new container's id,
// the id file, the environment a starting container gets from this process,
// and how a failure past the creation of a process's streams is reported.
#pragma once

#include <exception>
#include <map>
#include <string>

#include "ContainerLog/Logger.h"

namespace ContainerCommands {

// VantrelError invalidArgument "container ID <id> is not a valid container ID"
// unless the id passes the container name rule.
void checkContainerId(const std::string& id);

// Writes the id, without a line feed, to a file at `path` with mode 0644,
// replacing what is there only once the new file is whole. VantrelError
// internalError "failed to create cidfile at <path>: <errno>" otherwise.
void writeContainerIdFile(const std::string& path, const std::string& id);

// SSH_AUTH_SOCK when this process has it (even empty), else nothing.
std::map<std::string, std::string> dynamicEnvironment();

// A VantrelError unchanged; any other error as VantrelError internalError
// with the prefix followed by the error's text form.
[[noreturn]] void rethrowWithPrefix(const std::exception_ptr& error, const std::string& prefix);

// From now on the third SIGINT or SIGTERM (counted together) logs a warning
// and ends the process with status 1 at once. It lasts for the process.
void exitOnThirdInterrupt(ContainerLog::Logger log);

}  // namespace ContainerCommands
