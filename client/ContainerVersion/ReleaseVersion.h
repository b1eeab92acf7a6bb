// The version, build type and commit that the programs report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ContainerVersion {

struct ReleaseVersion {
  // The enclosing application bundle's short version string, else the
  // compiled-in release version ("0.0.0" when there is none).
  static std::string version();
  // The same, for an executable at the given path.
  static std::string version(const std::filesystem::path& executablePath);

  static std::string buildType() { return "release"; }
  // The compiled-in commit in full, or nothing.
  static std::optional<std::string> gitCommit();

  // "<appName> version <version> (build: release, commit: <7 characters>)"
  static std::string singleLine(const std::string& appName);
};

}  // namespace ContainerVersion
