// Which build file a context uses when the user names none: "Dockerfile",
// else "Containerfile", else none.
#pragma once

#include <optional>
#include <string>

namespace ContainerLog {
class Logger;
}

namespace ContainerBuild {

struct BuildFile {
  // The absolute path of the chosen file. With both present, and a logger
  // that lets info through, says so once.
  static std::optional<std::string> resolvePath(const std::string& contextDir,
                                                ContainerLog::Logger* log = nullptr);
};

}  // namespace ContainerBuild
