// Reading a compose file into a plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposePlan.h"

namespace Compose {

// Turns the text of a compose file into a plan: variables substituted from
// `environment`, relative paths resolved against `baseDir` (the current
// directory when absent), services in dependency order, and a warning for
// everything the platform cannot do. The file's top-level "name" wins over
// `projectName`. Throws Error, or YAML::LoadError for text that is no YAML.
Plan parse(std::string_view text, const std::string& projectName, const std::optional<std::string>& baseDir,
           const Environment& environment);

// "1m30s", "500ms", "1.5h" in seconds; none for anything else, a bare
// number included.
std::optional<double> parseDuration(std::string_view text);

}  // namespace Compose
