#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "ContainerPlugin/PluginFactory.h"
#include "ContainerVersion/CommandLine.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

namespace fs = std::filesystem;

namespace {

constexpr auto healthCheckTimeout = std::chrono::seconds(10);

// Where plugins may live, in the order they are searched: the user's
// plugins under the install root (only when that is a directory), the
// "plugins" folder of this program's resources, and the plugins that come
// with the install. A program without a bundle has its resources beside its
// executable.
std::vector<fs::path> pluginDirectories(const fs::path& installRoot) {
  std::vector<fs::path> directories;
  const auto userPlugins = ContainerPlugin::PluginLoader::userPluginsDir(installRoot);
  std::error_code error;
  if (fs::is_directory(userPlugins, error)) directories.push_back(userPlugins);
  directories.push_back(ContainerVersion::CommandLine::executablePath().parent_path() / "plugins");
  directories.push_back(installRoot / "libexec" / "container" / "plugins");
  return directories;
}

}  // namespace

ContainerPlugin::PluginLoader Utility::createPluginLoader(ContainerLog::Logger& log) {
  const auto directories = pluginDirectories(ClientHealthCheck::ping(healthCheckTimeout).installRoot);
  SystemHealth health;
  try {
    health = ClientHealthCheck::ping(healthCheckTimeout);
  } catch (...) {
    throw VantrelError(VantrelError::Code::timeout,
                       "unable to retrieve application data root from API server");
  }
  return ContainerPlugin::PluginLoader(health.appRoot, health.installRoot, health.logRoot, directories,
                                       {std::make_shared<ContainerPlugin::DefaultPluginFactory>(log),
                                        std::make_shared<ContainerPlugin::AppBundlePluginFactory>(log)},
                                       log);
}

}  // namespace ContainerAPIClient
