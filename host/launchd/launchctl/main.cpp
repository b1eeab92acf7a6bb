// The launchd stand-in's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "launchd/Launchctl.h"

// Passes the arguments after the program name to runLaunchctl and returns its result as exit
// status.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const int status = launchd::runLaunchctl(arguments, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
