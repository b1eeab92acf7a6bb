// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/NotBuiltYet.h"
#include "ContainerCommands/Volume/VolumeCommands.h"

namespace ContainerCommands {

void Application::VolumeCommand::VolumeCreate::run() {
  notImplementedYet("volume create");
}

void Application::VolumeCommand::VolumeDelete::run() {
  notImplementedYet("volume delete");
}

void Application::VolumeCommand::VolumeList::run() {
  notImplementedYet("volume list");
}

void Application::VolumeCommand::VolumeInspect::run() {
  notImplementedYet("volume inspect");
}

void Application::VolumeCommand::VolumePrune::run() {
  notImplementedYet("volume prune");
}

}  // namespace ContainerCommands
