// Prints the roots as this process works them out, one per line, so that
// tests can start it with the environment and working directory they choose.
// With the argument "twice" it changes the variables after the first read
// and prints the roots again.
#include <cstdlib>
#include <iostream>
#include <string>

#include "ContainerPlugin/Roots.h"

namespace {
void printRoots() {
  using namespace ContainerPlugin;
  std::cout << ApplicationRoot::pathname() << '\n'
            << InstallRoot::pathname() << '\n'
            << LogRoot::pathname().value_or("<none>") << '\n';
}
}  // namespace

int main(int argc, char** argv) {
  printRoots();
  if (argc > 1 && std::string(argv[1]) == "twice") {
    ::setenv("CONTAINER_APP_ROOT", "/changed", 1);
    ::setenv("CONTAINER_INSTALL_ROOT", "/changed", 1);
    ::setenv("CONTAINER_LOG_ROOT", "/changed", 1);
    printRoots();
  }
}
