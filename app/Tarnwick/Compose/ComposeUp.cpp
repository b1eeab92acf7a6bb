// Bringing a project up: volumes and networks first, then each service in
// dependency order, and last the hosts entries that let the services find
// each other by name.
#include <map>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeBuild.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeExitCodes.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"
#include "Tarnwick/Compose/PullTracker.h"
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"

namespace Compose {

namespace {

// Takes one of ContainerService's list functions and keeps the record names, so volumes and
// networks share one look-up.
template <class Record>
std::set<std::string> listedNames(std::vector<Record> (*list)()) {
  std::set<std::string> names;
  try {
    for (const auto& record : list()) names.insert(record.name);
  } catch (...) {
    // Counted as none: creating what exists then fails with the platform's
    // own error.
  }
  return names;
}

// Every network a service attaches to, declared or not.
std::set<std::string> referencedNetworks(const Plan& plan) {
  std::set<std::string> names;
  for (const auto& service : plan.services) {
    const auto& args = service.managementArgs;
    // Stops one short of the end, because each "--network" is read together with the argument
    // after it.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--network") names.insert(args[i + 1]);
    }
  }
  return names;
}

// One bring-up, run once by up(). run() fills byKey_, completionTargets_ and containers_ before
// the first bringUp, since the later steps read them. The plan and the callbacks are held by
// reference and must outlive the object; an empty callback is skipped.
class BringUp {
 public:
  BringUp(const Plan& plan, const Diagnostic& diagnostic, const NameCallback& onServiceTouched,
          const NameCallback& onNetworkCreated, const Progress& progress, std::stop_token stop)
      : plan_(plan),
        diagnostic_(diagnostic),
        onServiceTouched_(onServiceTouched),
        onNetworkCreated_(onNetworkCreated),
        progress_(progress),
        stop_(std::move(stop)) {}

  UpResult run() {
    createVolumes();
    createNetworks();
    // These tables need the whole plan: when a service is created, it must be known whether a
    // later one waits for it to complete.
    for (const auto& service : plan_.services) {
      byKey_.emplace(service.service, &service);
      for (const auto& [dependency, condition] : service.dependsOn) {
        if (condition == DependsCondition::completedSuccessfully) completionTargets_.insert(dependency);
      }
    }
    // As with listedNames, a failed listing counts as no containers, so each service is then
    // handled as new.
    try {
      for (auto& record : ContainerService::listContainers())
        containers_.emplace(record.id, std::move(record));
    } catch (...) {
    }
    for (const auto& service : plan_.services) bringUp(service);
    // Runs after the loop, so that the hosts entries are synced once every service has been
    // handled.
    return {syncProjectHosts(plan_, diagnostic_), std::move(reused_)};
  }

 private:
  void say(const std::string& line) const {
    if (diagnostic_) diagnostic_(line);
  }
  void report(const StepKind& step, bool done) const {
    if (progress_) progress_(step, done);
  }

  void createVolumes() {
    const auto existing = listedNames(&ContainerService::listVolumes);
    for (const auto& name : plan_.volumes) {
      if (existing.contains(name)) continue;
      report(StepKind::volume(name), false);
      ContainerService::createVolume(name, std::nullopt);
      report(StepKind::volume(name), true);
    }
  }

  void createNetworks() {
    const auto existing = listedNames(&ContainerService::listNetworks);
    for (const auto& name : plan_.networks) {
      if (!existing.contains(name)) createNetwork(name);
    }
    // Networks the services attach to without the file declaring them.
    auto undeclared = referencedNetworks(plan_);
    // Leaves just the names still to create: with a, b and c referenced, a declared and b
    // existing, c remains. Declared names were dealt with above.
    for (const auto& name : plan_.networks) undeclared.erase(name);
    for (const auto& name : existing) undeclared.erase(name);
    for (const auto& name : undeclared) createNetwork(name);
  }

  void createNetwork(const std::string& name) {
    report(StepKind::network(name), false);
    ContainerService::createNetwork(name, std::nullopt, false);
    // Called after the creation succeeded, so a name handed to the caller is a network this run
    // made.
    if (onNetworkCreated_) onNetworkCreated_(name);
    report(StepKind::network(name), true);
  }

  // Reuses, replaces or creates the service's container. A foreign container ends the whole
  // bring-up with an exception, before anything is awaited, built or removed for this service.
  void bringUp(const ServicePlan& service) {
    const auto found = containers_.find(service.name);
    const Tarnwick::ContainerRecord* existing = found == containers_.end() ? nullptr : &found->second;
    if (existing && !ownedBy(*existing, plan_.project)) throw Error::foreignContainer(service.name);
    const bool running = existing && existing->state() == Tarnwick::ContainerState::running;
    // A running container with the same configuration is kept; it gets both progress reports but
    // skips the dependency waits and onServiceTouched_. A stopped one is replaced even when its
    // configuration is unchanged.
    if (running && madeFromCurrentConfiguration(*existing, service)) {
      reused_.insert(service.service);
      report(StepKind::service(service.service), false);
      report(StepKind::service(service.service), true);
      return;
    }
    waitForDependencies(service);
    report(StepKind::service(service.service), false);
    say(service.service + ": " + service.cliPreview());
    if (service.build) {
      report(StepKind::building(service.service), false);
      // Building comes before the removal below, so a failed build throws while the old container
      // still exists.
      buildServiceImage(service, diagnostic_, stop_);
      report(StepKind::building(service.service), true);
    }
    if (existing) {
      if (running) {
        // The compose file changed what this container is made from.
        say(service.service + ": configuration changed \u2014 recreating \"" + service.name + "\"");
        try {
          stopServiceContainer(service);
        } catch (...) {
          // The forced delete ends it all the same.
        }
      }
      ContainerService::delete_(service.name, true);
    }
    // Called before create, so that the caller knows of this service even if create throws.
    if (onServiceTouched_) onServiceTouched_(service.service);
    create(service);
    report(StepKind::service(service.service), true);
  }

  void waitForDependencies(const ServicePlan& service) {
    // The table is ordered by key, so dependencies are awaited in ascending
    // order of their keys.
    for (const auto& [key, condition] : service.dependsOn) {
      // The order of plan_.services already covers this condition.
      if (condition == DependsCondition::started) continue;
      const auto dependency = byKey_.find(key);
      // A dependency outside the plan cannot be looked up and is not waited for.
      if (dependency == byKey_.end()) continue;
      const auto step = StepKind::waiting(key, std::string(rawValue(condition)));
      report(step, false);
      if (condition == DependsCondition::healthy) {
        if (!dependency->second->healthcheck) throw Error::missingHealthcheck(service.service, key);
        waitHealthy(key, dependency->second->name, *dependency->second->healthcheck, diagnostic_, stop_);
      } else {
        const auto exitCode = ComposeExitCodes::shared().exitCode(dependency->second->name);
        // A missing exit code counts as a failure, like any code other than 0.
        if (!exitCode || *exitCode != 0) throw Error::didNotComplete(key, exitCode);
      }
      report(step, true);
    }
  }

  void create(const ServicePlan& service) {
    PullTracker tracker;
    const std::string key = service.service;
    // The callback refers to the tracker on this stack frame, so it may be used only until create
    // returns; key is copied into it.
    const ContainerService::ProgressCallback pulled =
        [this, &tracker, key](const std::vector<TerminalProgress::ProgressUpdateEvent>& events) {
          for (const auto& line : tracker.consume(events)) say(key + ": " + line);
        };
    DockerCredentialHelpers::refreshCredentials(service.image);
    // A copy takes the extra label, leaving the plan's arguments as they were; the digest of the
    // service's configuration thus travels with the container.
    auto management = service.managementArgs;
    management.insert(management.end(),
                      {"--label", std::string(configurationLabel) + "=" + configurationDigest(service)});
    try {
      ContainerService::runContainer(service.image, service.name, service.processArgs, management,
                                     service.resourceArgs, service.commandArgs, false,
                                     completionTargets_.contains(service.service), pulled);
    } catch (const CLIError&) {
      // A CLIError passes unchanged; other exceptions are wrapped with "run" and the image name as
      // context.
      throw;
    } catch (...) {
      throw CLIError::wrap("run " + service.image, std::current_exception());
    }
  }

  const Plan& plan_;
  const Diagnostic& diagnostic_;
  const NameCallback& onServiceTouched_;
  const NameCallback& onNetworkCreated_;
  const Progress& progress_;
  const std::stop_token stop_;
  std::set<std::string> completionTargets_;
  std::map<std::string, const ServicePlan*> byKey_;
  std::map<std::string, Tarnwick::ContainerRecord> containers_;
  std::set<std::string> reused_;
};

}  // namespace

UpResult up(const Plan& plan, const Diagnostic& diagnostic, const NameCallback& onServiceTouched,
            const NameCallback& onNetworkCreated, const Progress& progress, std::stop_token stop) {
  return BringUp(plan, diagnostic, onServiceTouched, onNetworkCreated, progress, std::move(stop)).run();
}

}  // namespace Compose
