// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/NotBuiltYet.h"

namespace ContainerCommands {

void Application::ContainerCopy::run() {
  notImplementedYet("copy");
}

void Application::ContainerCreate::run() {
  notImplementedYet("create");
}

void Application::ContainerDelete::run() {
  notImplementedYet("delete");
}

void Application::ContainerExec::run() {
  notImplementedYet("exec");
}

void Application::ContainerExport::run() {
  notImplementedYet("export");
}

void Application::ContainerInspect::run() {
  notImplementedYet("inspect");
}

void Application::ContainerKill::run() {
  notImplementedYet("kill");
}

void Application::ContainerList::run() {
  notImplementedYet("list");
}

void Application::ContainerLogs::run() {
  notImplementedYet("logs");
}

void Application::ContainerRun::run() {
  notImplementedYet("run");
}

void Application::ContainerStart::run() {
  notImplementedYet("start");
}

void Application::ContainerStats::run() {
  notImplementedYet("stats");
}

void Application::ContainerStop::run() {
  notImplementedYet("stop");
}

void Application::ContainerPrune::run() {
  notImplementedYet("prune");
}

}  // namespace ContainerCommands
