// The values in which a compose project travels: the parsed plan of a file,
// one plan per service (a `container run` split into option groups), and the
// small records the compose operations report with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Compose {

// What a dependent service waits for.
enum class DependsCondition { started, healthy, completedSuccessfully };

// "service_started", "service_healthy", "service_completed_successfully".
std::string_view rawValue(DependsCondition condition);
// Exactly one of the three raw values (case-sensitive), else none.
std::optional<DependsCondition> dependsConditionFromRawValue(std::string_view text);

struct BuildSpec {
  std::string context;            // absolute path of the build context
  std::string dockerfile;         // absolute path of the Dockerfile
  std::string tag;                // the image the build produces
  std::vector<std::string> args;  // "NAME=value"

  friend bool operator==(const BuildSpec&, const BuildSpec&) = default;
};

struct Healthcheck {
  std::vector<std::string> test;
  bool shellForm = false;  // run the words through a shell
  double interval = 30;    // seconds
  double timeout = 30;     // seconds
  std::int64_t retries = 3;
  double startPeriod = 0;  // seconds

  friend bool operator==(const Healthcheck&, const Healthcheck&) = default;
};

struct ServicePlan {
  std::string service;  // the key in the file; the identity
  std::string name;     // the container name
  std::string image;
  std::vector<std::string> processArgs;  // "--env", "--user", "--workdir"
  std::vector<std::string>
      managementArgs;  // "--publish", "--mount", "--tmpfs", "--network", "--entrypoint", "--label"
  std::vector<std::string> resourceArgs;  // "--cpus", "--memory"
  std::vector<std::string> commandArgs;   // after the image
  std::vector<std::string> profiles;      // empty: always enabled
  std::optional<Healthcheck> healthcheck;
  std::map<std::string, DependsCondition> dependsOn;
  std::optional<double> stopGracePeriod;  // seconds
  std::optional<std::string> stopSignal;
  std::optional<BuildSpec> build;

  const std::string& id() const { return service; }

  // The `container run` command line that starts this service's container,
  // shell-quoted.
  std::string cliPreview() const;
  // The values that follow `flag` in managementArgs, in order.
  std::vector<std::string> paired(std::string_view flag) const;
  // The named volumes the service mounts.
  std::vector<std::string> volumeRefs() const;

  friend bool operator==(const ServicePlan&, const ServicePlan&) = default;
};

// The label value that marks a project's own containers.
inline constexpr std::string_view projectLabelPrefix = "com.narvo.compose.project=";

struct Plan {
  std::string project;
  std::vector<std::string> volumes;   // ascending
  std::vector<std::string> networks;  // ascending
  std::set<std::string> externalVolumes;
  std::set<std::string> externalNetworks;
  std::vector<ServicePlan> services;     // the ones to act on, dependencies first
  std::vector<ServicePlan> allServices;  // every service of the file, dependencies first
  std::vector<std::string> warnings;

  const std::string& id() const { return project; }

  // Narrows the plan to the named services (or, with none named, to those the
  // active profiles enable), with their dependencies when asked. Throws
  // Error noSuchService or inactiveProfile; this plan is not changed.
  Plan selecting(const std::vector<std::string>& services, const std::vector<std::string>& activeProfiles,
                 bool includeDependencies) const;
};

// One step of a compose operation, reported with a flag that turns true once
// the step has finished.
struct StepKind {
  enum class Case { volume, network, service, waiting, building };

  static StepKind volume(std::string name) { return {Case::volume, std::move(name), {}}; }
  static StepKind network(std::string name) { return {Case::network, std::move(name), {}}; }
  static StepKind service(std::string key) { return {Case::service, std::move(key), {}}; }
  static StepKind waiting(std::string service, std::string condition) {
    return {Case::waiting, std::move(service), std::move(condition)};
  }
  static StepKind building(std::string service) { return {Case::building, std::move(service), {}}; }

  Case kind;
  std::string subject;    // the name or service key
  std::string condition;  // waiting only: the awaited condition's raw value

  std::string label() const;

  friend bool operator==(const StepKind&, const StepKind&) = default;
};

// One row of the project listing.
struct PSRecord {
  std::string service;
  std::string container;
  std::string state;
  std::string ports;

  friend bool operator==(const PSRecord&, const PSRecord&) = default;
};

// A word of a command line as a POSIX shell reads it back unchanged.
std::string shellQuoted(const std::string& word);

std::size_t hashValue(const BuildSpec& value);
std::size_t hashValue(const Healthcheck& value);
std::size_t hashValue(const ServicePlan& value);
std::size_t hashValue(const StepKind& value);
std::size_t hashValue(const PSRecord& value);

}  // namespace Compose

template <>
struct std::hash<Compose::DependsCondition> {
  std::size_t operator()(Compose::DependsCondition value) const noexcept {
    return std::hash<std::string_view>()(Compose::rawValue(value));
  }
};
template <>
struct std::hash<Compose::BuildSpec> {
  std::size_t operator()(const Compose::BuildSpec& value) const { return Compose::hashValue(value); }
};
template <>
struct std::hash<Compose::Healthcheck> {
  std::size_t operator()(const Compose::Healthcheck& value) const { return Compose::hashValue(value); }
};
template <>
struct std::hash<Compose::ServicePlan> {
  std::size_t operator()(const Compose::ServicePlan& value) const { return Compose::hashValue(value); }
};
template <>
struct std::hash<Compose::StepKind> {
  std::size_t operator()(const Compose::StepKind& value) const { return Compose::hashValue(value); }
};
template <>
struct std::hash<Compose::PSRecord> {
  std::size_t operator()(const Compose::PSRecord& value) const { return Compose::hashValue(value); }
};
