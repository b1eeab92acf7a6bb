// Pulling the images of a project's services.
#pragma once

#include <functional>
#include <string>

#include "Tarnwick/Compose/ComposePlan.h"

namespace Compose {

// Pulls each service's image as the file writes it, in plan order, each
// service reported as a step (false when it begins, true once pulled).
// `output` gets "pull: <image>" and then the pull's progress as indented
// lines. The first failed pull ends it with that pull's CLIError.
void pull(const Plan& plan, const std::function<void(const StepKind&, bool)>& progress,
          const std::function<void(const std::string&)>& output);

}  // namespace Compose
