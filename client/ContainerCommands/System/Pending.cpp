// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/NotBuiltYet.h"
#include "ContainerCommands/System/SystemCommands.h"

namespace ContainerCommands {

void Application::DNSCreate::run() {
  notImplementedYet("system dns create");
}

void Application::DNSDelete::run() {
  notImplementedYet("system dns delete");
}

void Application::DNSList::run() {
  notImplementedYet("system dns list");
}

}  // namespace ContainerCommands
