// A project's containers as listing rows, and the running container of one
// service.
#include <algorithm>
#include <map>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"

namespace Compose {

// Rows follow the plan's order, and a service without a container gets no row. A failed listing is
// not caught here but passed to the caller.
std::vector<PSRecord> ps(const Plan& plan) {
  const auto containers = containersById();
  std::vector<PSRecord> rows;
  for (const auto& service : plan.services) {
    const auto found = containers.find(service.name);
    if (found == containers.end()) continue;
    const auto& record = found->second;
    rows.push_back(
        {service.service, service.name, std::string(Tarnwick::rawValue(record.state())),
         portsText(record.configuration.publishedPorts.value_or(std::vector<Tarnwick::PublishedPort>{}))});
  }
  return rows;
}

// Checks go from the plan to the platform: unknown service, no container, foreign container, not
// running. Ownership comes before state, so a stopped container of another project is reported as
// foreign. The name returned is also the container's id, as the lookup compares the two.
std::string runningContainer(const Plan& plan, const std::string& service) {
  const auto planned =
      std::find_if(plan.services.begin(), plan.services.end(),
                   [&](const ServicePlan& candidate) { return candidate.service == service; });
  if (planned == plan.services.end()) throw Error::noSuchService(service);
  const auto records = ContainerService::listContainers();
  // Matches the planned name against the record's id, so a container is found even when it is
  // stopped; the state is judged separately below.
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const auto& record) { return record.id == planned->name; });
  if (found == records.end()) throw Error::serviceNotRunning(service);
  // A command is never run in a container the project did not make.
  if (!ownedBy(*found, plan.project)) throw Error::foreignContainer(planned->name);
  if (found->state() != Tarnwick::ContainerState::running) throw Error::serviceNotRunning(service);
  return planned->name;
}

}  // namespace Compose
