// The build mode: an image built from a context folder and a Dockerfile
// through the platform's builder.
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Tarnwick/Build/BuildService.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/ServiceModes.h"

namespace Modes {

void buildMode(const BuildWords& words) {
  BuildService::Request request;
  request.contextDir = words.contextDir;
  request.dockerfilePath = words.dockerfilePath;
  request.tag = words.tag;
  request.noCache = words.noCache;
  request.pull = false;
  // The host's own architecture: builds run on this machine's platform.
  request.arch = std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue());
  std::string result;
  try {
    result = BuildService::build(request, [](const std::string& line) { printLine(line); });
  } catch (...) {
    fail("build", std::current_exception());
  }
  printLine("build: ok — " + result);
  exitProcess(0);
}

}  // namespace Modes
