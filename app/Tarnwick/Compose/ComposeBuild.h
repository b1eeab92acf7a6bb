// The image of a service with a build section, built before its container
// is created.
#pragma once

#include "Tarnwick/Compose/ComposePlan.h"
#include "Tarnwick/Compose/ComposeRuntime.h"

namespace Compose {

// Builds the service's image for the host's architecture and tags it as the
// build section says; the build's lines go to `diagnostic`. The build's
// error passes unchanged.
void buildServiceImage(const ServicePlan& service, const Diagnostic& diagnostic);

}  // namespace Compose
