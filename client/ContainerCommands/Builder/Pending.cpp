// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerCommands/NotBuiltYet.h"

namespace ContainerCommands {

void Application::BuilderStart::run() {
  notImplementedYet("builder start");
}

void Application::BuilderStatus::run() {
  notImplementedYet("builder status");
}

void Application::BuilderStop::run() {
  notImplementedYet("builder stop");
}

void Application::BuilderDelete::run() {
  notImplementedYet("builder delete");
}

}  // namespace ContainerCommands
