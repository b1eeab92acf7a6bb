// `machine set-default <id>`: the machine the other commands use when they
// are given none.
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"

namespace ContainerCommands {

void Application::MachineSetDefault::run() {
  const MachineAPIClient::MachineClient client;
  client.setDefault(id);
  printLine(id);
}

}  // namespace ContainerCommands
