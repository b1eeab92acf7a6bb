// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/NotBuiltYet.h"

namespace ContainerCommands {

void Application::MachineCreate::run() {
  notImplementedYet("machine create");
}

void Application::MachineDelete::run() {
  notImplementedYet("machine delete");
}

void Application::MachineInspect::run() {
  notImplementedYet("machine inspect");
}

void Application::MachineList::run() {
  notImplementedYet("machine list");
}

void Application::MachineLogs::run() {
  notImplementedYet("machine logs");
}

void Application::MachineRun::run() {
  notImplementedYet("machine run");
}

void Application::MachineSet::run() {
  notImplementedYet("machine set");
}

void Application::MachineSetDefault::run() {
  notImplementedYet("machine set-default");
}

void Application::MachineStop::run() {
  notImplementedYet("machine stop");
}

}  // namespace ContainerCommands
