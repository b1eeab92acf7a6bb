// The path of the running executable.
#pragma once

#include <filesystem>

namespace ContainerVersion {

struct CommandLine {
  // The file path the kernel reports for this process's executable. The
  // process stops with "unexpected: failed to get executable path" when it
  // cannot be read, which does not happen for a running program.
  static std::filesystem::path executablePath();
};

}  // namespace ContainerVersion
