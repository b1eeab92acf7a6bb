// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/NotBuiltYet.h"

namespace ContainerCommands {

void Application::ImageDelete::run() {
  notImplementedYet("image delete");
}

void Application::ImageInspect::run() {
  notImplementedYet("image inspect");
}

void Application::ImageList::run() {
  notImplementedYet("image list");
}

void Application::ImageLoad::run() {
  notImplementedYet("image load");
}

void Application::ImagePrune::run() {
  notImplementedYet("image prune");
}

void Application::ImagePull::run() {
  notImplementedYet("image pull");
}

void Application::ImagePush::run() {
  notImplementedYet("image push");
}

void Application::ImageSave::run() {
  notImplementedYet("image save");
}

void Application::ImageTag::run() {
  notImplementedYet("image tag");
}

}  // namespace ContainerCommands
