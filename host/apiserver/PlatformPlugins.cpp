/*
 * Finds the installed plugins and registers those marked for boot. pluginDirectories() supplies
 * the search path that makePluginLoader() builds into a loader, and startPlugins() then walks what
 * that loader finds.
 */
#include "apiserver/PlatformPlugins.h"

#include <memory>

#include "ContainerPlugin/PluginLoader.h"

namespace apiserver {

std::vector<std::filesystem::path> pluginDirectories(const std::filesystem::path& installRoot) {
  std::vector<std::filesystem::path> directories;
  const auto user = ContainerPlugin::PluginLoader::userPluginsDir(installRoot);
  std::error_code error;
  // With the error_code overload, a path that cannot be examined counts as no directory instead of
  // throwing. The second directory is added without such a check.
  if (std::filesystem::is_directory(user, error)) directories.push_back(user);
  directories.push_back(installRoot / "libexec" / "container" / "plugins");
  return directories;
}

std::shared_ptr<const ContainerPlugin::PluginLoader> makePluginLoader(
    const std::filesystem::path& appRoot, const std::filesystem::path& installRoot,
    const std::optional<std::filesystem::path>& logRoot, ContainerLog::Logger& log) {
  std::vector<std::shared_ptr<const ContainerPlugin::PluginFactory>> factories{
      std::make_shared<ContainerPlugin::DefaultPluginFactory>(log),
      std::make_shared<ContainerPlugin::AppBundlePluginFactory>(log)};
  return std::make_shared<const ContainerPlugin::PluginLoader>(
      appRoot, installRoot, logRoot, pluginDirectories(installRoot), std::move(factories), log);
}

void startPlugins(const ContainerPlugin::PluginLoader& loader, bool debug, ContainerLog::Logger& log) {
  // findPlugins() runs outside the try block, so an exception from it reaches the caller; only
  // registration failures are kept to their own plugin.
  for (const auto& plugin : loader.findPlugins()) {
    if (!plugin.shouldBoot()) continue;
    try {
      loader.registerWithLaunchd(plugin, std::nullopt, std::nullopt, std::nullopt, debug);
    } catch (const std::exception& error) {
      log.error("failed to start plugin",
                ContainerLog::Metadata{{"plugin", plugin.name()}, {"error", std::string(error.what())}});
    }
  }
}

}  // namespace apiserver
