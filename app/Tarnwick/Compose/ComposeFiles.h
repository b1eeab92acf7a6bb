// Finding a project's compose file and the environment its variables come
// from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Compose {

using Environment = std::map<std::string, std::string>;

struct DiscoveredFile {
  std::string path;
  std::optional<std::string> warning;
};

// The compose file for a directory: `COMPOSE_FILE` when set and not empty
// (not checked for existence), else the first of "compose.yaml",
// "compose.yml", "docker-compose.yml", "docker-compose.yaml" found in the
// directory or its nearest ancestor, up to "/". None when nothing is found.
std::optional<DiscoveredFile> discoverFile(const std::string& startingAt, const Environment& environment);

struct EnvironmentResult {
  Environment environment;
  std::vector<std::string> warnings;
};

// The project's environment: `envFile` (or ".env" in `composeDir`) read as
// an environment file, with the process environment laid over it. A missing
// default ".env" gives the process environment alone; an explicit file that
// cannot be read throws Error envFileNotFound.
EnvironmentResult effectiveEnvironment(const std::string& composeDir,
                                       const std::optional<std::string>& envFile,
                                       const Environment& processEnvironment);

// The largest environment or compose file the reader takes in.
inline constexpr std::size_t maximumFileSize = 16 * 1024 * 1024;

// Reads a whole file as UTF-8 text, at most maximumFileSize bytes; none when
// it cannot be read, is larger or is not valid UTF-8.
std::optional<std::string> readTextFile(const std::string& path);

}  // namespace Compose
