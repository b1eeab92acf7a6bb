// The `narvo` program. Its start-up sets up logging and chooses the platform
// install before anything else; the window and the command-line modes are
// not built yet, and it says so rather than succeed silently.
#include <cstdio>
#include <string>

#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Main/SelfTest/SelfTest.h"

int main(int argc, char** argv) {
  ContainerBinary::bootstrapEnvironment();
  if (argc >= 2 && std::string(argv[1]) == "selftest") SelfTest::runBlocking();
  if (argc < 2) {
    std::fputs("narvo: the window is not built yet\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "narvo: the %s mode is not built yet\n", argv[1]);
  return 1;
}
