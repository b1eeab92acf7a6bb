// Stopping, starting and restarting a project's existing containers. Like
// bring-up and take-down they act only on containers the project made: a
// container that merely has a service's name is left alone.

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"

namespace Compose {

std::vector<std::string> stop(const Plan& plan, const Progress& progress) {
  std::vector<std::string> notices;
  forEachOwnContainerLastFirst(
      plan, [](const ServicePlan&) { return true; }, progress, notices,
      [](const ServicePlan& service, const Tarnwick::ContainerRecord& record) {
        if (record.state() == Tarnwick::ContainerState::running) stopServiceContainer(service);
      });
  return notices;
}

std::vector<std::string> start(const Plan& plan, const Diagnostic& diagnostic, const Progress& progress) {
  const auto containers = containersById();
  std::vector<std::string> notices;
  for (const auto& service : plan.services) {
    const auto found = containers.find(service.name);
    if (found == containers.end()) {
      notices.push_back("service " + service.service + " has no container \u2014 run up");
      continue;
    }
    if (!ownedBy(found->second, plan.project)) {
      notices.push_back(leftAloneNotice(service));
      continue;
    }
    const auto step = StepKind::service(service.service);
    if (progress) progress(step, false);
    ContainerService::start(service.name, false);
    if (progress) progress(step, true);
  }
  for (auto& warning : syncProjectHosts(plan, diagnostic)) notices.push_back(std::move(warning));
  return notices;
}

std::vector<std::string> restart(const Plan& plan, const Diagnostic& diagnostic, const Progress& progress) {
  // The start names every foreign container again, so the stop's notices
  // would only repeat them.
  stop(plan, {});
  return start(plan, diagnostic, progress);
}

}  // namespace Compose
