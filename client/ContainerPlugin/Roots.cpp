/*
 * Works out the application, install and log roots from environment variables, with computed
 * defaults for the first two. Each value sits in a function-local static, so the first call fixes
 * it for the life of the process and later changes to the environment or working directory have no
 * effect. The rules behind the defaults take their inputs as parameters and keep no state. Plugin
 * names are checked here as well, since they become components of paths.
 */
#include "ContainerPlugin/Roots.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "ContainerPlugin/FilePath.h"
#include "ContainerVersion/CommandLine.h"
#include "VantrelError/VantrelError.h"

namespace ContainerPlugin {

namespace {

// A variable that is set but empty comes back as an empty string, distinct from an unset one.
std::optional<std::string> environmentValue(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::filesystem::path currentDirectory() {
  std::error_code error;
  auto directory = std::filesystem::current_path(error);
  // A working directory that cannot be read, for instance because it was removed, becomes the root
  // directory, so resolving a path still has an absolute base.
  return error ? std::filesystem::path("/") : directory;
}

std::optional<std::string> homeDirectory() {
  // An empty HOME counts as unset and the user database is asked instead.
  if (auto home = environmentValue("HOME"); home && !home->empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return std::string(entry->pw_dir);
  return std::nullopt;
}

}  // namespace

namespace RootRules {

std::filesystem::path applicationDefault(const std::optional<std::string>& dataHome,
                                         const std::optional<std::string>& home) {
  // The base directory specification ignores a relative XDG_DATA_HOME.
  std::filesystem::path base;
  // An empty value is not absolute either, so it also leads to the home directory. With home
  // /home/u the base is /home/u/.local/share; with no home at all it is /.local/share.
  if (dataHome && std::filesystem::path(*dataHome).is_absolute())
    base = *dataHome;
  else
    base = std::filesystem::path(home.value_or("/")) / ".local" / "share";
  return FilePath::lexicallyNormalized(base) / "com.veduv.container";
}

std::filesystem::path installDefault(const std::filesystem::path& executablePath) {
  // For /usr/local/bin/tool this gives /usr/local. Normalising comes first so that dot components
  // are not counted as levels.
  return FilePath::lexicallyNormalized(executablePath).parent_path().parent_path();
}

}  // namespace RootRules

const std::filesystem::path& ApplicationRoot::defaultPath() {
  static const std::filesystem::path value =
      RootRules::applicationDefault(environmentValue("XDG_DATA_HOME"), homeDirectory());
  return value;
}

const std::filesystem::path& ApplicationRoot::path() {
  // The default is an argument here, so it is computed even when the variable is set.
  static const std::filesystem::path value =
      FilePath::resolve(currentDirectory(), environmentValue(environmentName), defaultPath());
  return value;
}

const std::string& ApplicationRoot::pathname() {
  static const std::string value = path().string();
  return value;
}

const std::filesystem::path& InstallRoot::defaultPath() {
  static const std::filesystem::path value =
      RootRules::installDefault(ContainerVersion::CommandLine::executablePath());
  return value;
}

const std::filesystem::path& InstallRoot::path() {
  static const std::filesystem::path value =
      FilePath::resolve(currentDirectory(), environmentValue(environmentName), defaultPath());
  return value;
}

const std::string& InstallRoot::pathname() {
  static const std::string value = path().string();
  return value;
}

// There is no default to fall back on, so callers must be ready for an empty optional.
const std::optional<std::filesystem::path>& LogRoot::path() {
  static const std::optional<std::filesystem::path> value =
      FilePath::resolve(currentDirectory(), environmentValue(environmentName));
  return value;
}

const std::optional<std::string>& LogRoot::pathname() {
  static const std::optional<std::string> value =
      path() ? std::optional<std::string>(path()->string()) : std::nullopt;
  return value;
}

void validatePluginName(const std::string& name) {
  // The name must remain a single path component: a slash or a dot name would lead to another
  // directory, and a NUL would cut the path short in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid plugin name " + name);
}

PluginStateRoot::PluginStateRoot(std::string plugin) : plugin_(std::move(plugin)) {
  // Checks the member because the parameter has already been moved from. A throw here means no
  // object exists with an unusable name, so path() need not check again.
  validatePluginName(plugin_);
}

std::filesystem::path PluginStateRoot::path() const {
  return ApplicationRoot::path() / "plugin-state" / plugin_;
}

}  // namespace ContainerPlugin
