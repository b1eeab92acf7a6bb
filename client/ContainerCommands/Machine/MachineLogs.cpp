// `machine logs [id]`: a machine's standard-I/O log (or its boot log with
// --boot), whole or its last lines, then followed with -f until SIGINT or
// SIGTERM ends the process with status 0. The service hands the command
// open log files; it never learns their paths.
#include <cstdio>

#include "ContainerCommands/LogFile.h"
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"

namespace ContainerCommands {

void Application::MachineLogs::run() {
  endQuietlyOnInterrupt();

  const MachineAPIClient::MachineClient client;
  const std::string machine = resolveMachineId(id, client);
  const auto logs = client.logs(machine);
  const int fd = logs[boot ? 1 : 0].fileDescriptor();
  if (numLines)
    printLastLines(fd, *numLines);
  else
    printWholeLog(fd);
  std::fflush(stdout);
  if (follow) followLog(fd);
}

}  // namespace ContainerCommands
