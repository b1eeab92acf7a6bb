// Where the root gets its plugin loader. The loader's directories and roots
// come from the running container services, asked through the API-server
// clients; the program installs that set-up once at start. Until one is
// installed no loader is available, and the root says so (help ends with
// "PLUGINS: not available", plugin dispatch fails as "unavailable").
#pragma once

#include <functional>
#include <optional>

#include "ContainerLog/Logger.h"
#include "ContainerPlugin/PluginLoader.h"

namespace ContainerCommands {

// Makes a loader, or throws when the services cannot tell where plugins live.
using PluginLoaderFactory = std::function<ContainerPlugin::PluginLoader(ContainerLog::Logger& log)>;

void setPluginLoaderFactory(PluginLoaderFactory factory);

// A loader from the installed factory; none when there is no factory or it
// fails (the failure is not reported: callers say plugins are unavailable).
std::optional<ContainerPlugin::PluginLoader> makePluginLoader(ContainerLog::Logger& log);

}  // namespace ContainerCommands
