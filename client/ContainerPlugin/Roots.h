// The directories the platform's clients and services agree on: the
// application data root, the install root and the optional log root, each
// overridable by an environment variable and worked out once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ContainerPlugin {

struct ApplicationRoot {
  static constexpr const char* environmentName = "CONTAINER_APP_ROOT";
  // $XDG_DATA_HOME (default ~/.local/share) followed by "com.veduv.container".
  static const std::filesystem::path& defaultPath();
  static const std::filesystem::path& path();
  static const std::string& pathname();
};

struct InstallRoot {
  static constexpr const char* environmentName = "CONTAINER_INSTALL_ROOT";
  // The running executable's path less its last two components.
  static const std::filesystem::path& defaultPath();
  static const std::filesystem::path& path();
  static const std::string& pathname();
};

struct LogRoot {
  static constexpr const char* environmentName = "CONTAINER_LOG_ROOT";
  static const std::optional<std::filesystem::path>& path();
  static const std::optional<std::string>& pathname();
};

// Throws VantrelError(invalidArgument, "invalid plugin name <name>") unless
// the name is non-empty, holds no "/" or NUL and is neither "." nor "..".
void validatePluginName(const std::string& name);

// A plugin's state directory under the application root.
class PluginStateRoot {
 public:
  explicit PluginStateRoot(std::string plugin);

  const std::string& plugin() const { return plugin_; }
  // ApplicationRoot::path()/plugin-state/<plugin>; nothing is created.
  std::filesystem::path path() const;

 private:
  std::string plugin_;
};

// The pieces of the roots' rules, for callers and tests that supply their own
// environment and working directory.
namespace RootRules {
std::filesystem::path applicationDefault(const std::optional<std::string>& dataHome,
                                         const std::optional<std::string>& home);
std::filesystem::path installDefault(const std::filesystem::path& executablePath);
}  // namespace RootRules

}  // namespace ContainerPlugin
