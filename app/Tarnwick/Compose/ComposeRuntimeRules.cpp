/*
 * Judges containers by the labels on their records and derives from a service's plan what the
 * run-time operations need: a digest, a stop period, a probe command, notices and other texts. The
 * walk over a project's containers takes one listing of the platform, looks services up in it by
 * container name, and checks ownership before it reports a step or calls the action.
 */
#include "Tarnwick/Compose/ComposeRuntimeRules.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Tarnwick/Backend/ContainerService.h"
#include "VantrelExtras/ByteBinding.h"
#include "VantrelOCI/SHA256.h"

namespace Compose {

namespace {

// Null when the record has no labels or lacks the key. The pointer leads into the record, so it
// must not outlive it.
const std::string* labelOf(const Tarnwick::ContainerRecord& record, std::string_view key) {
  const auto& labels = record.configuration.labels;
  if (!labels) return nullptr;
  const auto found = labels->find(std::string(key));
  return found == labels->end() ? nullptr : &found->second;
}

}  // namespace

bool ownedBy(const Tarnwick::ContainerRecord& record, const std::string& project) {
  const auto* value = labelOf(record, projectLabel);
  return value && *value == project;
}

// Changing the pieces or their order changes the digests, so containers labelled earlier would
// then count as made from another configuration.
std::string configurationDigest(const ServicePlan& service) {
  // A JSON array keeps the pieces apart, so no two services share a text.
  const nlohmann::json pieces = {service.name,           service.image,        service.processArgs,
                                 service.managementArgs, service.resourceArgs, service.commandArgs};
  return VantrelExtras::hexEncodedString(VantrelOCI::SHA256::hash(pieces.dump()));
}

bool madeFromCurrentConfiguration(const Tarnwick::ContainerRecord& record, const ServicePlan& service) {
  const auto* value = labelOf(record, configurationLabel);
  return !value || *value == configurationDigest(service);
}

// The cap is applied before the cast, so a huge period cannot overflow 32 bits: 2.5 gives 3,
// 100000 gives 86400.
std::int32_t gracePeriodSeconds(const ServicePlan& service) {
  const double seconds = std::min(service.stopGracePeriod.value_or(5.0), 86400.0);
  return static_cast<std::int32_t>(std::round(seconds));
}

void stopServiceContainer(const ServicePlan& service) {
  ContainerService::stop(service.name, gracePeriodSeconds(service), service.stopSignal);
}

std::string leftAloneNotice(const ServicePlan& service) {
  return "service " + service.service + ": container \"" + service.name +
         "\" was not created by this project \u2014 left alone";
}

std::map<std::string, Tarnwick::ContainerRecord> containersById() {
  std::map<std::string, Tarnwick::ContainerRecord> byId;
  for (auto& record : ContainerService::listContainers()) byId.emplace(record.id, std::move(record));
  return byId;
}

void forEachOwnContainerLastFirst(
    const Plan& plan, const std::function<bool(const ServicePlan&)>& chosen, const Progress& progress,
    std::vector<std::string>& notices,
    const std::function<void(const ServicePlan&, const Tarnwick::ContainerRecord&)>& act) {
  // Taken once, before the first action, so what `act` changes on the platform does not show in
  // the records passed later.
  const auto containers = containersById();
  for (auto service = plan.services.rbegin(); service != plan.services.rend(); ++service) {
    if (!chosen(*service)) continue;
    const auto found = containers.find(service->name);
    if (found == containers.end()) continue;
    if (!ownedBy(found->second, plan.project)) {
      notices.push_back(leftAloneNotice(*service));
      continue;
    }
    const auto step = StepKind::service(service->service);
    if (progress) progress(step, false);
    // If this throws, the walk ends with the step begun but not reported as done.
    act(*service, found->second);
    if (progress) progress(step, true);
  }
}

std::vector<std::string> probeCommand(const Healthcheck& healthcheck) {
  // The exec form runs as it stands. The shell form joins its words with blanks into one script:
  // "curl" and "localhost" become "curl localhost" after "-c".
  if (!healthcheck.shellForm) return healthcheck.test;
  std::string line;
  for (const auto& word : healthcheck.test) line += (line.empty() ? "" : " ") + word;
  return {"/bin/sh", "-c", line};
}

// The kept lines are read into a variable first, because the redirection empties the file before
// printf writes. A grep status of 1 just means that no line was left to keep; a higher one is a
// real error and exits with 9, leaving the file untouched. The pattern must agree with
// `hostsMarker`.
std::string hostsUpdateScript() {
  return "keep=$(grep -v ' # narvo-compose$' /etc/hosts); [ $? -le 1 ] || exit 9\n"
         "printf '%s\\n' \"$keep\" \"$1\" > /etc/hosts";
}

std::string portsText(const std::vector<Tarnwick::PublishedPort>& ports) {
  if (ports.empty()) return "-";
  std::string text;
  for (const auto& port : ports) {
    if (!text.empty()) text += ", ";
    text += port.hostAddress.value_or("0.0.0.0") + ":" + std::to_string(port.hostPort.value_or(0)) + "->" +
            std::to_string(port.containerPort.value_or(0)) + "/" + port.proto.value_or("tcp");
  }
  return text;
}

}  // namespace Compose
