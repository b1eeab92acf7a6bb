// The image of a service with a build section, built before its container
// is created.
#pragma once

#include <stop_token>

#include "Tarnwick/Build/BuildService.h"
#include "Tarnwick/Compose/ComposePlan.h"
#include "Tarnwick/Compose/ComposeRuntime.h"

namespace Compose {

// What the build service is asked for a service's build section: its
// context, Dockerfile, tag and arguments, for the host's architecture (the
// images it makes run here).
BuildService::Request buildRequest(const BuildSpec& build);

// Builds the service's image and tags it as its build section says; the
// build's lines go to `diagnostic`. The build's error passes unchanged.
void buildServiceImage(const ServicePlan& service, const Diagnostic& diagnostic, std::stop_token stop);

}  // namespace Compose
