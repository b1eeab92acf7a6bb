// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/NotBuiltYet.h"
#include "ContainerCommands/Registry/RegistryCommands.h"

namespace ContainerCommands {

void Application::RegistryLogin::run() {
  notImplementedYet("registry login");
}

void Application::RegistryLogout::run() {
  notImplementedYet("registry logout");
}

void Application::RegistryList::run() {
  notImplementedYet("registry list");
}

}  // namespace ContainerCommands
