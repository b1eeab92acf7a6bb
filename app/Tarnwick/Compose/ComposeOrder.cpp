/*
 * Orders services by their dependencies and narrows a plan to chosen services. topoSort repeatedly
 * takes out the services that wait for nothing left, which gives a stable order by level and then
 * by name. Plan::selecting walks from the requested services to their dependencies, checks each
 * against the active profiles, and copies what was reached, with the volumes and networks it uses,
 * into a new plan.
 */
#include <algorithm>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeReader.h"

namespace Compose {

// If web needs api and db, and api needs db, the levels are db, then api, then web.
std::vector<std::string> topoSort(const std::vector<std::string>& services,
                                  const std::map<std::string, std::vector<std::string>>& dependsOn) {
  const std::set<std::string> known(services.begin(), services.end());
  for (const auto& [service, dependencies] : dependsOn) {
    for (const auto& dependency : dependencies) {
      // A dependency is also accepted when it has an entry of its own in dependsOn without being
      // in services. It is then never in remaining, so it holds nothing back and does not appear
      // in the order.
      if (!dependsOn.contains(dependency) && !known.contains(dependency)) {
        throw Error::unknownDependency(service, dependency);
      }
    }
  }
  std::set<std::string> remaining = known;
  std::vector<std::string> order;
  while (!remaining.empty()) {
    // std::set iterates in ascending order, so each level comes out sorted.
    std::vector<std::string> ready;
    for (const auto& service : remaining) {
      const auto entry = dependsOn.find(service);
      const bool waiting = entry != dependsOn.end() && std::any_of(entry->second.begin(), entry->second.end(),
                                                                   [&](const std::string& dependency) {
                                                                     return remaining.contains(dependency);
                                                                   });
      if (!waiting) ready.push_back(service);
    }
    // The list holds everything not yet placed, which includes services that merely depend on the
    // cycle: with a and b needing each other and c needing a, it names all three.
    if (ready.empty()) throw Error::dependencyCycle({remaining.begin(), remaining.end()});
    // Removed after the level is complete. Erasing during the scan above would let a service join
    // the same level as its dependency and invalidate the iteration.
    for (const auto& service : ready) {
      order.push_back(service);
      remaining.erase(service);
    }
  }
  return order;
}

Plan Plan::selecting(const std::vector<std::string>& requested,
                     const std::vector<std::string>& activeProfiles, bool includeDependencies) const {
  // The pointers lead into this plan's own services, which stay unchanged during the call.
  std::map<std::string, const ServicePlan*> byKey;
  for (const auto& service : services) byKey[service.service] = &service;
  for (const auto& name : requested) {
    if (!byKey.contains(name)) throw Error::noSuchService(name);
  }
  std::set<std::string> active(activeProfiles.begin(), activeProfiles.end());
  for (const auto& name : requested) {
    // Naming a service activates its profiles, so it can run without them being given, and so can
    // dependencies that share one.
    const auto& profiles = byKey.at(name)->profiles;
    active.insert(profiles.begin(), profiles.end());
  }
  auto enabled = [&](const ServicePlan& plan) {
    return plan.profiles.empty() || active.contains("*") ||
           std::any_of(plan.profiles.begin(), plan.profiles.end(),
                       [&](const std::string& profile) { return active.contains(profile); });
  };

  std::vector<std::string> stack = requested;
  // With nothing requested, the walk starts from the services that are enabled; gated ones are
  // passed over here without an error.
  if (requested.empty()) {
    for (const auto& service : services) {
      if (enabled(service)) stack.push_back(service.service);
    }
  }
  std::set<std::string> selected;
  while (!stack.empty()) {
    const std::string name = std::move(stack.back());
    stack.pop_back();
    const auto found = byKey.find(name);
    // Skipping what is already selected keeps shared dependencies from being handled twice and
    // ends the walk on a cycle. A dependency missing from this plan is ignored.
    if (selected.contains(name) || found == byKey.end()) continue;
    const ServicePlan& service = *found->second;
    // Reached for a dependency whose profile is not active. front() is valid because a service
    // without profiles is always enabled.
    if (!enabled(service)) throw Error::inactiveProfile(name, service.profiles.front());
    selected.insert(name);
    if (includeDependencies) {
      for (const auto& [dependency, condition] : service.dependsOn) stack.push_back(dependency);
    }
  }

  Plan result;
  result.project = project;
  result.externalVolumes = externalVolumes;
  result.externalNetworks = externalNetworks;
  // Kept whole, unlike services, so that code such as syncProjectHosts still sees the full
  // project.
  result.allServices = allServices;
  result.warnings = warnings;
  std::set<std::string> mounted;
  std::set<std::string> attached;
  // Going through services, not the selected set, keeps the plan's order; the set is sorted by
  // name.
  for (const auto& service : services) {
    if (!selected.contains(service.service)) continue;
    result.services.push_back(service);
    for (auto& volume : service.volumeRefs()) mounted.insert(std::move(volume));
    for (auto& network : service.paired("--network")) attached.insert(std::move(network));
  }
  for (const auto& volume : volumes) {
    if (mounted.contains(volume)) result.volumes.push_back(volume);
  }
  for (const auto& network : networks) {
    if (attached.contains(network)) result.networks.push_back(network);
  }
  return result;
}

}  // namespace Compose
