// Finds the installed plugins in the plugin directories, adds the
// command-line plugins to the help text, and registers service plugins as
// launchd jobs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPlugin/Plugin.h"
#include "ContainerPlugin/PluginFactory.h"

namespace ContainerPlugin {

class PluginLoader {
 public:
  // The six proxy variables passed on to services.
  static const std::set<std::string>& proxyKeys();
  // The variables that name a file of trusted root certificates, also passed
  // on: the images service's registry connections trust what they name.
  static const std::set<std::string>& trustRootKeys();

  // Creates <appRoot>/plugin-state (throws std::filesystem::filesystem_error).
  PluginLoader(std::filesystem::path appRoot, std::filesystem::path installRoot,
               std::optional<std::filesystem::path> logRoot,
               std::vector<std::filesystem::path> pluginDirectories,
               std::vector<std::shared_ptr<const PluginFactory>> pluginFactories,
               std::optional<ContainerLog::Logger> log = std::nullopt);

  const std::filesystem::path& appRoot() const { return appRoot_; }
  const std::filesystem::path& installRoot() const { return installRoot_; }
  const std::optional<std::filesystem::path>& logRoot() const { return logRoot_; }
  const std::vector<std::filesystem::path>& pluginDirectories() const { return pluginDirectories_; }
  const std::filesystem::path& pluginResourceRoot() const { return pluginResourceRoot_; }

  // <installRoot>/libexec/container-plugins with links resolved.
  static std::filesystem::path userPluginsDir(const std::filesystem::path& installRoot);

  // Every installed plugin; the first one of a name wins.
  std::vector<Plugin> findPlugins() const;
  std::optional<Plugin> findPlugin(const std::string& name, ContainerLog::Logger* log) const;
  std::optional<Plugin> findPlugin(const std::filesystem::path& forExecutable) const;

  // The text with a "PLUGINS:" section listing the command-line plugins.
  std::string alterCLIHelpText(const std::string& original) const;

  // The entries named "CONTAINER_..." or in the allowed set.
  static std::map<std::string, std::string> filterEnvironment(
      const std::map<std::string, std::string>& env, const std::set<std::string>& additionalAllowKeys);

  // Writes the plugin's "service.plist" (mode 0600: it holds the proxy
  // variables) and registers it with launchd; a plugin without services is
  // left alone. A job of that label that is registered already is kept; a
  // failed registration is thrown.
  void registerWithLaunchd(const Plugin& plugin,
                           const std::optional<std::filesystem::path>& pluginStateRoot = {},
                           const std::optional<std::vector<std::string>>& args = {},
                           const std::optional<std::string>& instanceId = {}, bool debug = false) const;
  // Boots out the plugin's job; one that is not registered is no error.
  void deregisterWithLaunchd(const Plugin& plugin, const std::optional<std::string>& instanceId = {}) const;

 private:
  void warn(const std::string& message, ContainerLog::Metadata metadata) const;

  std::filesystem::path appRoot_;
  std::filesystem::path installRoot_;
  std::optional<std::filesystem::path> logRoot_;
  std::vector<std::filesystem::path> pluginDirectories_;
  std::vector<std::shared_ptr<const PluginFactory>> pluginFactories_;
  mutable std::optional<ContainerLog::Logger> log_;
  std::filesystem::path pluginResourceRoot_;
};

}  // namespace ContainerPlugin
