// The platform's API server, started by launchd:
//   container-apiserver start [--debug]
//   container-apiserver --version
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "ContainerVersion/ReleaseVersion.h"
#include "apiserver/APIServer.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(ContainerVersion::ReleaseVersion::singleLine("container-apiserver").c_str());
    return 0;
  }
  bool debug = false;
  bool valid = argc >= 2 && std::string_view(argv[1]) == "start";
  for (int i = 2; valid && i < argc; ++i) {
    if (std::string_view(argv[i]) == "--debug")
      debug = true;
    else
      valid = false;
  }
  if (!valid) {
    std::fputs("usage: container-apiserver start [--debug]\n", stderr);
    return 2;
  }
  // A client that goes away mid-reply must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return apiserver::serve(debug);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "container-apiserver: %s\n", error.what());
    return 1;
  }
}
