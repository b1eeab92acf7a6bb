// The run() of each command of this group whose work is not built yet: it
// fails clearly instead of pretending to work. When a command's work is
// built, its run() moves out of this file into a file of its own.
#include "ContainerCommands/NotBuiltYet.h"
#include "ContainerCommands/System/SystemCommands.h"

namespace ContainerCommands {

void Application::SystemDF::run() {
  notImplementedYet("system df");
}

void Application::DNSCreate::run() {
  notImplementedYet("system dns create");
}

void Application::DNSDelete::run() {
  notImplementedYet("system dns delete");
}

void Application::DNSList::run() {
  notImplementedYet("system dns list");
}

void Application::KernelSet::run() {
  notImplementedYet("system kernel set");
}

void Application::SystemLogs::run() {
  notImplementedYet("system logs");
}

void Application::PropertyList::run() {
  notImplementedYet("system property list");
}

void Application::SystemStart::run() {
  notImplementedYet("system start");
}

void Application::SystemStatus::run() {
  notImplementedYet("system status");
}

void Application::SystemStop::run() {
  notImplementedYet("system stop");
}

void Application::SystemVersion::run() {
  notImplementedYet("system version");
}

}  // namespace ContainerCommands
