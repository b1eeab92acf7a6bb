// The commands' one road to the system configuration: the running API
// server names its roots, and the configuration files under them are
// layered (the application root's first).
#include <chrono>

#include "ContainerCommands/Application.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"

namespace ContainerCommands {

ContainerPersistence::ContainerSystemConfig Application::loadContainerSystemConfig() {
  using ContainerPersistence::PathUtils::BaseConfigPath;
  namespace Loader = ContainerPersistence::ConfigurationLoader;
  const auto health = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(10));
  return Loader::load({Loader::configurationFile(health.appRoot, BaseConfigPath::appRoot),
                       Loader::configurationFile(health.installRoot, BaseConfigPath::installRoot)});
}

}  // namespace ContainerCommands
