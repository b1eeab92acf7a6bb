// The words of the build mode: `build -t <tag> [-f <dockerfile>]
// [--no-cache] <context-dir>`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Modes {

struct BuildWords {
  std::string contextDir;      // "~" expanded
  std::string dockerfilePath;  // "-f" expanded, else contextDir + "/Dockerfile"
  std::string tag;
  bool noCache = false;

  friend bool operator==(const BuildWords&, const BuildWords&) = default;
};

inline constexpr const char* buildUsage =
    "usage: build -t <tag> [-f <dockerfile>] [--no-cache] <context-dir>";

// The words after "build"; none when a tag or the context directory is
// missing (a usage error).
std::optional<BuildWords> parseBuildWords(const std::vector<std::string>& words);

// A leading "~" (alone or before "/") becomes the home directory.
std::string expandTilde(const std::string& path);

}  // namespace Modes
