// Importing a compose file picked in the application: its ".env" applied,
// only the services that run without a profile kept, and each
// profile-gated one named in a warning.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposePlan.h"

namespace ComposeImport {

// Asks the user for one compose file; none when the user cancels.
using FilePicker = std::function<std::optional<std::filesystem::path>()>;
using Result = std::variant<Compose::Plan, CLIError>;

// The picked file as a plan ready for bring-up, or the failure as a
// CLIError "compose import"; none when nothing was picked.
std::optional<Result> pickAndParse(const FilePicker& pick);

// The compose text as a plan of the services without a profile (with their
// dependencies), warnings added for the rest. Throws the compose engine's
// errors unchanged.
Compose::Plan parseFiltered(std::string_view text, const std::string& projectName, const std::string& baseDir,
                            const Compose::Environment& environment);

}  // namespace ComposeImport
