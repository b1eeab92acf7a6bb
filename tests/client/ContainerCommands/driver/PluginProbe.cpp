// A command-line plugin for the tests: prints what it was started with, one
// item per line: its arguments (argument 0 first), the probe variable, its
// blocked and ignored signal sets and its open descriptors.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  for (int index = 0; index < argc; ++index) std::printf("arg=%s\n", argv[index]);
  const char* probe = std::getenv("NARVO_PLUGIN_PROBE");
  std::printf("env=%s\n", probe ? probe : "(unset)");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) std::printf("%s\n", line.c_str());
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && std::stoi(name) != own) std::printf("fd=%s\n", name.c_str());
    }
    ::closedir(fds);
  }
  return 7;
}
