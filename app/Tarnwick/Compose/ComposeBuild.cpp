#include "Tarnwick/Compose/ComposeBuild.h"

#include "Tarnwick/Backend/CLIError.h"

namespace Compose {

void buildServiceImage(const ServicePlan& service, const Diagnostic&) {
  // The application's build service is not part of this version yet; a
  // service that needs a build fails rather than running an older image.
  throw CLIError("build " + service.service, "build " + service.service +
                                                 ": building images is not available yet — build \"" +
                                                 service.build->tag + "\" first and use it as the image");
}

}  // namespace Compose
