// The three base directories of the platform's configuration files, worked
// out from an environment at every call.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace ContainerPersistence {

using Environment = std::map<std::string, std::string>;

// The process's environment at this moment.
Environment processEnvironment();

namespace PathUtils {

enum class BaseConfigPath { home, appRoot, installRoot };

// home: $XDG_CONFIG_HOME/container, else <home directory>/.config/container.
// appRoot: $CONTAINER_APP_ROOT, else the user's data directory followed by
// "com.veduv.container". installRoot: $CONTAINER_INSTALL_ROOT, else the
// directory above the one holding the running executable. A variable set to
// the empty text counts as unset; a set value is taken exactly as given.
std::filesystem::path basePath(BaseConfigPath base, const Environment& env);

}  // namespace PathUtils

}  // namespace ContainerPersistence
