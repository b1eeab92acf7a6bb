// The `container` program.
#include "ContainerCommands/Application.h"

int main(int argc, char** argv) {
  return ContainerCommands::Application::main(argc, argv);
}
