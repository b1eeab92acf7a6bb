// The project's service names in "/etc/hosts" of each of its running
// containers, so that services reach each other by service name.
#include <chrono>
#include <map>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"
#include "Tarnwick/FileSystem/ContainerExec.h"

namespace Compose {

namespace {

// The service is the name other containers resolve; the container is both the id the update runs
// in and a second name for the same address.
struct HostsEntry {
  std::string service;
  std::string container;
  std::string address;
};

// The platform's containers; none when they cannot be listed, and so
// nothing to write.
std::map<std::string, Tarnwick::ContainerRecord> containersOrNone() {
  try {
    return containersById();
  } catch (...) {
    return {};
  }
}

// Lists the containers afresh, since the state may have changed after the first listing. A failed
// listing counts as not running.
bool stillRunning(const std::string& container) {
  const auto records = containersOrNone();
  const auto found = records.find(container);
  return found != records.end() && found->second.state() == Tarnwick::ContainerState::running;
}

}  // namespace

// Collects the running containers first, then writes the same full block into each of them, so
// each container also gets its own entry. Failed updates are returned as warnings and do not stop
// the remaining ones.
std::vector<std::string> syncProjectHosts(const Plan& plan, const Diagnostic& diagnostic) {
  const auto say = [&](const std::string& line) {
    if (diagnostic) diagnostic(line);
  };
  const auto records = containersOrNone();
  std::vector<HostsEntry> entries;
  // Goes through allServices, which Plan::selecting keeps whole, so a plan narrowed to a few
  // services still writes the names of the project's other running containers.
  for (const auto& service : plan.allServices) {
    const auto found = records.find(service.name);
    if (found == records.end()) continue;
    const auto& record = found->second;
    if (record.state() != Tarnwick::ContainerState::running) continue;
    const auto address = record.primaryIPv4();
    // A container that merely has the planned name but belongs to something else is neither listed
    // nor written to.
    if (!address || !ownedBy(record, plan.project)) continue;
    entries.push_back({service.service, service.name, *address});
  }
  if (entries.empty()) {
    say("hosts: no running " + plan.project + " containers to sync");
    return {};
  }
  say("hosts: syncing " + std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
      " for " + plan.project);

  std::string block;
  for (const auto& entry : entries) {
    if (!block.empty()) block += "\n";
    block += entry.address + " " + entry.service + " " + entry.container + std::string(hostsMarker);
  }
  // With "sh -c", the word after the script becomes $0 and the next one $1, so the block reaches
  // the script as an argument and is not parsed as shell code.
  const std::vector<std::string> command{"/bin/sh", "-c", hostsUpdateScript(), "narvo", block};

  std::vector<std::string> warnings;
  for (const auto& entry : entries) {
    bool updated = false;
    try {
      updated =
          ContainerService::exec(entry.container, command, std::chrono::seconds(30), true).exitCode == 0;
    } catch (...) {
      // Reported below like a failed update.
    }
    if (updated) {
      // A container that stopped between the listing and the update needs no names any more, so
      // its failure is passed over without a warning.
      say("hosts: " + entry.service + " (" + entry.container + ") -> " + entry.address);
    } else if (stillRunning(entry.container)) {
      warnings.push_back("service " + entry.service +
                         ": could not update /etc/hosts (no /bin/sh in this image?) \u2014 service names "
                         "won't resolve there");
    }
  }
  return warnings;
}

}  // namespace Compose
