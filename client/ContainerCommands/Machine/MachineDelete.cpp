// `machine delete <id>` (rm): stops the machine if it can, deletes it, and
// says so when it was the default machine.
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/Machine/ProgressDisplay.h"
#include "ContainerCommands/ProgressOption.h"

namespace ContainerCommands {

void Application::MachineDelete::run() {
  const MachineAPIClient::MachineClient client;
  const bool wasDefault = client.getDefault() == id;
  {
    ScopedProgressBar progress(
        makeConfig(progressFlags, {.description = "Deleting container machine", .itemsName = "it"}));
    try {
      client.stop(id);
    } catch (...) {
      // A machine that cannot be stopped may still be deleted.
    }
    client.delete_(id);
  }
  printLine(id);
  if (wasDefault)
    log().info("Deleted default container '" + id +
               "'. Set a new default with 'container machine set-default <id>'.");
}

}  // namespace ContainerCommands
