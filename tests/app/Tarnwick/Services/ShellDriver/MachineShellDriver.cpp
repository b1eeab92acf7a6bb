/*
 * Passes its one argument to MachineService::execShell and exits with the result, 99 after an
 * exception, or 2 without exactly one argument.
 */
#include <cstdio>
#include <exception>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Machine/MachineService.h"
#include "VantrelError/VantrelError.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    return MachineService::execShell(argv[1]);
  } catch (...) {
    std::fprintf(stderr, "shell failed: %s\n", describeError(std::current_exception()).c_str());
    return 99;
  }
}
