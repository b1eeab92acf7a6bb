// The `narvo` program: the graphical application and the command-line modes
// in one executable.
#include "Tarnwick/Main/Main.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  Main::main(std::vector<std::string>(argv, argv + argc));
  return 0;
}
