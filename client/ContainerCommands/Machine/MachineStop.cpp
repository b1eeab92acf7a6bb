// `machine stop [id]`: stops the machine (the default one when none is named).
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/Machine/ProgressDisplay.h"
#include "ContainerCommands/ProgressOption.h"

namespace ContainerCommands {

void Application::MachineStop::run() {
  const MachineAPIClient::MachineClient client;
  const std::string machine = resolveMachineId(id, client);
  {
    ScopedProgressBar progress(makeConfig(
        progressFlags, {.description = "Stopping container machine", .itemsName = "it", .showSpeed = true}));
    client.stop(machine);
  }
  printLine(machine);
}

}  // namespace ContainerCommands
