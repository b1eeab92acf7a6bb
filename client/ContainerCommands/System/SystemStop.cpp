// `system stop`: stops the containers and boots the API server out when it
// answers, then boots out every other service of the prefix.
#include <chrono>
#include <memory>
#include <thread>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/System/StreamLogHandler.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPlugin/ServiceManager.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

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

  log.info("checking if APIServer is alive");
  if (!apiServerAnswers()) {
    log.info("APIServer health check failed, skipping bootout");
  } else {
    const ContainerAPIClient::ContainerClient client;
    log.info("stopping containers", Metadata{{"stopTimeoutSeconds", std::to_string(stopTimeoutSeconds)}});
    try {
      std::vector<std::string> ids;
      for (const auto& container : client.list(ContainerListFilters::all)) ids.push_back(container.id());
      ContainerStop::stopContainers(client, ids,
                                    ContainerResource::ContainerStopOptions(stopTimeoutSeconds, {}));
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
      log.info("stopping service", Metadata{{"label", fullApiServerLabel}});
      ServiceManager::deregister(fullApiServerLabel);
    } catch (...) {
      log.warning("failed to wait for all containers", Metadata{{"error", currentError()}});
    }
  }

  for (const auto& label : ServiceManager::enumerate()) {
    if (!label.starts_with(prefix) || label == apiServerLabel) continue;
    const std::string fullLabel = domain + "/" + label;
    log.info("stopping service", Metadata{{"label", fullLabel}});
    try {
      ServiceManager::deregister(fullLabel);
    } catch (...) {
      // The others are still stopped; this one is reported.
      log.warning("failed to stop service", Metadata{{"label", fullLabel}, {"error", currentError()}});
    }
  }
}

}  // namespace ContainerCommands
