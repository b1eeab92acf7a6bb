// `logs`: a container's standard-stream log (or its boot log with --boot),
// whole or its last lines, then followed with -f until interrupted. The
// platform hands over open log files; the command reads them itself.
#include <cstdio>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/LogFile.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerLogs::validate() {
  if (numLines && *numLines < 0)
    throw ArgumentParser::ValidationError("the number of lines (-n) cannot be negative");
}

void Application::ContainerLogs::run() {
  if (follow) endQuietlyOnInterrupt();

  const ContainerAPIClient::ContainerClient client;
  const auto logs = client.logs(containerId);
  const int fd = logs[boot ? 1 : 0].fileDescriptor();
  if (numLines) {
    printLastLines(fd, *numLines);
  } else if (!printWholeLog(fd)) {
    // An empty log is not followed.
    return;
  }
  std::fflush(stdout);
  if (follow) followLog(fd);
}

}  // namespace ContainerCommands
