// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "ContainerCommands/NotBuiltYet.h"

namespace ContainerCommands {

void Application::BuildCommand::run() {
  notImplementedYet("build");
}

}  // namespace ContainerCommands
