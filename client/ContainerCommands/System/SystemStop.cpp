// `system stop`: stops the containers when the API server answers, boots
// out the API server (also one that does not answer) and every other
// service of the prefix, and fails when any of them could not be stopped.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/System/StreamLogHandler.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPlugin/ServiceManager.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

namespace {

using ContainerLog::Metadata;
using ContainerPlugin::ServiceManager;
using ContainerResource::ContainerListFilters;
using namespace std::chrono_literals;

constexpr std::int32_t stopTimeoutSeconds = 5;
constexpr int waitChecks = 20;

ContainerLog::Logger stopLogger() {
  ContainerLog::Logger logger("com.veduv.container.cli", std::make_unique<StreamLogHandler>(
                                                             "com.veduv.container.cli", "ContainerCommands"));
  logger.setLogLevel(ContainerLog::LogLevel::info);
  return logger;
}

bool apiServerAnswers() {
  try {
    ContainerAPIClient::ClientHealthCheck::ping(5s);
    return true;
  } catch (...) {
    return false;
  }
}

std::string currentError() {
  return describeError(std::current_exception());
}

// Asks the answering API server to stop every container and waits a while
// for them to exit; failures are logged, the stop goes on.
void stopContainers(ContainerLog::Logger& log) {
  const ContainerAPIClient::ContainerClient client;
  log.info("stopping containers", Metadata{{"stopTimeoutSeconds", std::to_string(stopTimeoutSeconds)}});
  try {
    std::vector<std::string> ids;
    for (const auto& container : client.list(ContainerListFilters::all)) ids.push_back(container.id());
    Application::ContainerStop::stopContainers(
        client, ids, ContainerResource::ContainerStopOptions(stopTimeoutSeconds, {}));
  } catch (...) {
    log.warning("failed to stop all containers", Metadata{{"error", currentError()}});
  }
  try {
    log.info("waiting for containers to exit");
    const ContainerListFilters running({}, ContainerResource::RuntimeStatus::running, {});
    for (int check = 0; check < waitChecks; ++check) {
      if (client.list(running).empty()) break;
      std::this_thread::sleep_for(1s);
    }
  } catch (...) {
    log.warning("failed to wait for all containers", Metadata{{"error", currentError()}});
  }
}

}  // namespace

void Application::SystemStop::validate() {
  if (prefix.empty() || !prefix.ends_with("."))
    throw ArgumentParser::ValidationError("invalid launchd prefix '" + prefix +
                                          "': it must not be empty and must end in '.'");
}

void Application::SystemStop::run() {
  auto log = stopLogger();
  const std::string domain = ServiceManager::getDomainString();
  const std::string apiServerLabel = prefix + "apiserver";
  const std::string fullApiServerLabel = domain + "/" + apiServerLabel;
  std::vector<std::string> failedLabels;
  const auto stopService = [&](const std::string& fullLabel) {
    log.info("stopping service", Metadata{{"label", fullLabel}});
    try {
      ServiceManager::deregister(fullLabel);
    } catch (...) {
      // The others are still stopped; this one is reported.
      log.warning("failed to stop service", Metadata{{"label", fullLabel}, {"error", currentError()}});
      failedLabels.push_back(fullLabel);
    }
  };

  log.info("checking if APIServer is alive");
  if (apiServerAnswers()) {
    stopContainers(log);
    stopService(fullApiServerLabel);
  } else if (ServiceManager::isRegistered(apiServerLabel)) {
    // A server that does not answer still runs and holds its service name:
    // the next start would wait on it in vain.
    log.info("APIServer health check failed, stopping it without stopping containers");
    stopService(fullApiServerLabel);
  } else {
    log.info("APIServer health check failed, skipping bootout");
  }

  for (const auto& label : ServiceManager::enumerate()) {
    if (!label.starts_with(prefix) || label == apiServerLabel) continue;
    stopService(domain + "/" + label);
  }
  if (!failedLabels.empty()) {
    std::string list;
    for (const auto& label : failedLabels) list += (list.empty() ? "" : ", ") + label;
    throw VantrelError(VantrelError::Code::internalError, "failed to stop services: " + list);
  }
}

}  // namespace ContainerCommands
