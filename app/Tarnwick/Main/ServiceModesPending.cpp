// The registry, machine and build services of the application are not built
// yet: until they are, these modes fail and say so.
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/ServiceModes.h"

namespace Modes {

void registryMode(const std::string& subcommand, const std::vector<std::string>&) {
  failWith("registry " + subcommand, "the registry service is not built yet");
}

void machineMode(const std::string& subcommand, const std::vector<std::string>&) {
  failWith("machine " + subcommand, "the machine service is not built yet");
}

void machineExecMode(const std::string&) {
  failWith("machine exec", "the machine service is not built yet");
}

void buildMode(const BuildWords&) {
  failWith("build", "the build service is not built yet");
}

}  // namespace Modes
