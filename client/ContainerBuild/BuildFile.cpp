#include "ContainerBuild/BuildFile.h"

#include <filesystem>

#include "ContainerLog/Logger.h"

namespace fs = std::filesystem;

namespace ContainerBuild {

std::optional<std::string> BuildFile::resolvePath(const std::string& contextDir, ContainerLog::Logger* log) {
  const fs::path directory = fs::absolute(contextDir);
  const std::string dockerfile = (directory / "Dockerfile").string();
  const std::string containerfile = (directory / "Containerfile").string();
  std::error_code error;
  const bool hasDockerfile = fs::exists(dockerfile, error);
  const bool hasContainerfile = fs::exists(containerfile, error);
  if (hasDockerfile) {
    if (hasContainerfile && log && log->logLevel() <= ContainerLog::LogLevel::info)
      log->info("Detected both Dockerfile and Containerfile, choosing Dockerfile");
    return dockerfile;
  }
  if (hasContainerfile) return containerfile;
  return std::nullopt;
}

}  // namespace ContainerBuild
