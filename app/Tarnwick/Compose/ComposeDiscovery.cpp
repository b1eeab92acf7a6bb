/*
 * Finds the compose file for a starting directory. A non-empty COMPOSE_FILE decides alone, without
 * a check that the file exists; otherwise the search climbs towards the root, and the nearest
 * directory with a candidate wins.
 */
#include <array>
#include <filesystem>
#include <system_error>

#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

namespace {

// The order is the precedence: the first name found in a directory is the one used.
constexpr std::array<const char*, 4> candidateNames = {"compose.yaml", "compose.yml", "docker-compose.yml",
                                                       "docker-compose.yaml"};

// A lookup that fails, for example for lack of permission, counts as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace

std::optional<DiscoveredFile> discoverFile(const std::string& startingAt, const Environment& environment) {
  const std::string start = Text::absolute(startingAt, std::nullopt);
  if (auto override = environment.find("COMPOSE_FILE");
      override != environment.end() && !override->second.empty()) {
    const std::string path = Text::expandingTilde(override->second);
    return DiscoveredFile{path.starts_with('/') ? path : Text::standardized(start + "/" + path),
                          std::nullopt};
  }
  std::string directory = Text::standardized(start);
  while (true) {
    std::vector<std::string> found;
    for (const char* name : candidateNames) {
      if (exists(joined(directory, name))) found.emplace_back(name);
    }
    if (!found.empty()) {
      DiscoveredFile result{joined(directory, found.front()), std::nullopt};
      // The found names keep the candidates' order, so these two can only sit in the first two
      // places. Other combinations give no warning.
      if (found.size() >= 2 && found[0] == "compose.yaml" && found[1] == "compose.yml") {
        result.warning = "both compose.yaml and compose.yml exist in " + directory + " — using compose.yaml";
      }
      return result;
    }
    // Tested after the candidates, so the root itself is searched too.
    if (directory == "/") return std::nullopt;
    directory = Text::standardized(directory + "/..");
  }
}

}  // namespace Compose
