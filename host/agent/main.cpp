// revovid: the guest agent. As a guest's first process it serves the
// guest-agent service; started by itself with --container-process it is the
// first moments of a container process; with "pause" it is a pod's pause
// process.
#include <cstring>
#include <string>

#include "Agent.h"
#include "ContainerProcess.h"
#include "Pause.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], agent::containerProcessFlag) == 0)
    return agent::runContainerProcess(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], agent::pauseMode) == 0) return agent::runPause();
  std::string logLevel = "info";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--log-level") == 0) logLevel = argv[i + 1];
  return agent::runAgent(logLevel);
}
