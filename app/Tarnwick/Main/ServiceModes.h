// The modes over the application's registry, machine and build services.
#pragma once

#include <string>
#include <vector>

#include "Tarnwick/Main/BuildWords.h"

namespace Modes {

// "list", "login" or "logout" (anything else a usage error); `args` is the
// whole argument list.
void registryMode(const std::string& subcommand, const std::vector<std::string>& args);
// "list", "create", "set", "boot", "stop" or "delete" (anything else a usage
// error); `args` is the whole argument list.
void machineMode(const std::string& subcommand, const std::vector<std::string>& args);
// An interactive shell in the machine; ends with the shell's status.
void machineExecMode(const std::string& name);
void buildMode(const BuildWords& words);

}  // namespace Modes
