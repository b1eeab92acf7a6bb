// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/NotBuiltYet.h"

namespace ContainerCommands {

void Application::NetworkCreate::run() {
  notImplementedYet("network create");
}

void Application::NetworkDelete::run() {
  notImplementedYet("network delete");
}

void Application::NetworkList::run() {
  notImplementedYet("network list");
}

void Application::NetworkInspect::run() {
  notImplementedYet("network inspect");
}

void Application::NetworkCommand::NetworkPrune::run() {
  notImplementedYet("network prune");
}

}  // namespace ContainerCommands
