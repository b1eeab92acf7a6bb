// The platform's service plugins, started with the API server: every plugin
// installed under the install root that is marked to load at boot is
// registered with launchd.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPlugin/PluginLoader.h"

namespace apiserver {

// The user plugins directory "libexec/container-plugins" (when it is a
// directory), then "libexec/container/plugins".
std::vector<std::filesystem::path> pluginDirectories(const std::filesystem::path& installRoot);

// The loader of the plugins installed under the install root.
std::shared_ptr<const ContainerPlugin::PluginLoader> makePluginLoader(
    const std::filesystem::path& appRoot, const std::filesystem::path& installRoot,
    const std::optional<std::filesystem::path>& logRoot, ContainerLog::Logger& log);

// Registers each plugin to load at boot, in the order found; a plugin that
// cannot be registered is logged and the others still are.
void startPlugins(const ContainerPlugin::PluginLoader& loader, bool debug, ContainerLog::Logger& log);

}  // namespace apiserver
