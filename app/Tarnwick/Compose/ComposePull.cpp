/*
 * Walks the plan's services one at a time and pulls each image through the container service,
 * feeding the events of a pull to a tracker whose lines go to the output.
 */
#include "Tarnwick/Compose/ComposePull.h"

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/PullTracker.h"

namespace Compose {

void pull(const Plan& plan, const std::function<void(const StepKind&, bool)>& progress,
          const std::function<void(const std::string&)>& output) {
  const auto report = [&](const StepKind& step, bool done) {
    if (progress) progress(step, done);
  };
  const auto write = [&](const std::string& text) {
    if (output) output(text);
  };
  for (const auto& service : plan.services) {
    report(StepKind::service(service.service), false);
    write("pull: " + service.image + "\n");
    // Made anew for each service, so no progress state carries over from one image to the next.
    PullTracker tracker;
    ContainerService::pullImage(service.image, [&](const auto& events) {
      for (const auto& line : tracker.consume(events)) write("  " + line + "\n");
    });
    report(StepKind::service(service.service), true);
  }
}

}  // namespace Compose
