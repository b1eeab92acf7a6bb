// Taking a project down: its own containers stopped and deleted, last
// service first, then its networks and, on request, its volumes.
#include <algorithm>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"
#include "VantrelError/VantrelError.h"

namespace Compose {

namespace {

template <class Record>
std::set<std::string> namesOf(const std::vector<Record>& records) {
  std::set<std::string> names;
  for (const auto& record : records) names.insert(record.name);
  return names;
}

// Removes the plan's listed resources one by one; a failure becomes a
// notice and the walk goes on.
void removeEach(const std::vector<std::string>& planned, const std::set<std::string>& external,
                const std::set<std::string>& existing, const std::optional<std::set<std::string>>& limit,
                StepKind (*step)(std::string), const std::string& word, void (*remove)(const std::string&),
                const Diagnostic& say, const Progress& progress, std::vector<std::string>& notices) {
  for (const auto& name : planned) {
    // External resources are left alone, and one that is already gone is passed over without a
    // progress step or a notice.
    if (external.contains(name) || !existing.contains(name)) continue;
    // No limit means no restriction, while an empty set lets nothing through.
    if (limit && !limit->contains(name)) continue;
    if (progress) progress(step(name), false);
    say(word + " " + name + ": removing");
    try {
      remove(name);
    } catch (...) {
      // The continue skips the closing progress call, so a resource that could not be removed is
      // never reported as finished.
      notices.push_back(word + " " + name + " not removed \u2014 still in use");
      continue;
    }
    if (progress) progress(step(name), true);
  }
}

}  // namespace

// Checks all given names before it touches anything, so a misspelled service leaves the project as
// it was. Naming services restricts the call to containers: networks and volumes stay, even with
// removeVolumes set. The returned notices tell what did not go as planned without ending the walk.
std::vector<std::string> down(const Plan& plan, const std::vector<std::string>& services, bool removeVolumes,
                              const std::optional<std::set<std::string>>& limitContainersTo,
                              const std::optional<std::set<std::string>>& limitNetworksTo,
                              const Diagnostic& diagnostic, const Progress& progress) {
  const Diagnostic say = [&](const std::string& line) {
    if (diagnostic) diagnostic(line);
  };
  std::set<std::string> planned;
  for (const auto& service : plan.services) planned.insert(service.service);
  for (const auto& key : services) {
    if (!planned.contains(key)) throw Error::noSuchService(key);
  }
  // An empty list means every service of the plan. Duplicates collapse in the set, so "web" given
  // twice is one target.
  std::set<std::string> targets = services.empty() ? planned : std::set(services.begin(), services.end());
  if (limitContainersTo) {
    // Narrows the targets after the name check, so a known service outside the limit is skipped
    // quietly and is no error.
    std::erase_if(targets, [&](const std::string& key) { return !limitContainersTo->contains(key); });
  }

  std::vector<std::string> notices;
  forEachOwnContainerLastFirst(
      plan, [&](const ServicePlan& service) { return targets.contains(service.service); }, progress, notices,
      [&](const ServicePlan& service, const Tarnwick::ContainerRecord& record) {
        const std::string quotedName = "\"" + service.name + "\"";
        if (record.state() == Tarnwick::ContainerState::running) {
          say(service.service + ": stopping " + quotedName + " (grace " +
              std::to_string(gracePeriodSeconds(service)) + "s" +
              (service.stopSignal ? ", signal " + *service.stopSignal : std::string()) + ")");
          try {
            // A failed stop does not keep the container: the notice is recorded and control goes
            // on to the delete below.
            stopServiceContainer(service);
          } catch (...) {
            notices.push_back("service " + service.service + ": stop failed (" +
                              describeError(std::current_exception()) + ") \u2014 deleting by force");
          }
        } else {
          say(service.service + ": " + quotedName + " not running \u2014 deleting only");
        }
        // Reached by containers that were stopped, that failed to stop and that were not running
        // in the first place.
        ContainerService::delete_(service.name, true);
        say(service.service + ": deleted " + quotedName);
      });
  if (!services.empty()) return notices;

  std::set<std::string> networks;
  try {
    // If the listing fails, the set stays empty and removeEach takes every network as absent, so
    // none is removed and no notice is added.
    networks = namesOf(ContainerService::listNetworks());
  } catch (...) {
  }
  // Networks come after the containers, because one that a container still uses may refuse to go.
  removeEach(plan.networks, plan.externalNetworks, networks, limitNetworksTo, &StepKind::network, "network",
             &ContainerService::deleteNetwork, say, progress, notices);
  if (!removeVolumes) return notices;

  std::set<std::string> volumes;
  try {
    volumes = namesOf(ContainerService::listVolumes());
  } catch (...) {
  }
  // There is no limit for volumes: each planned one that exists and is not external is removed. A
  // failed listing again means that nothing is.
  removeEach(plan.volumes, plan.externalVolumes, volumes, std::nullopt, &StepKind::volume, "volume",
             &ContainerService::deleteVolume, say, progress, notices);
  return notices;
}

}  // namespace Compose
