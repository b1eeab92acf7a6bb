// Finds the platform's "config.toml" files, layers them (the first file
// that holds a key wins), and decodes the result into the system settings
// or into a plugin's own settings record.
#pragma once

#include <concepts>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ContainerPersistence/ConfigSnapshotDecoder.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/PathUtils.h"
#include "VantrelError/VantrelError.h"

namespace ContainerPersistence {

// Records that load from the configuration files: their constructor without
// arguments gives their defaults.
template <class T>
concept Initable = std::default_initializable<T>;

// A plugin's own settings, read from the table [plugin.<pluginId>].
template <class T>
concept LoadablePluginConfiguration = Initable<T> && std::copyable<T> &&
    requires(const T& value, JSONCoding::Json& json) {
  { T::pluginId } -> std::convertible_to<std::string_view>;
  JSONCoding::toJson(value);
};

namespace ConfigurationLoader {

std::filesystem::path configurationFile(const std::filesystem::path& base, PathUtils::BaseConfigPath of);
// The same with the base taken from the process environment.
std::filesystem::path configurationFile(PathUtils::BaseConfigPath of);
// The application root's file, then the install root's.
std::vector<std::filesystem::path> defaultConfigFiles();

// Throws VantrelError (invalidArgument) when a file cannot be read or parsed
// or the settings do not decode.
ContainerSystemConfig load(const std::vector<std::filesystem::path>& configurationFiles = {});

template <LoadablePluginConfiguration T>
T loadForPlugin(const std::vector<std::filesystem::path>& configurationFiles = {});

// Copies the user's file (or `from`) to <to or the application root>/config/
// config.toml as a read-only file, replacing the old one in one step; the
// copy is removed when there is no such file.
void copyConfigurationToReadOnly(const std::optional<std::filesystem::path>& from = std::nullopt,
                                 const std::optional<std::filesystem::path>& to = std::nullopt);

namespace detail {

// The layered snapshot of the files, narrowed to the scope; nothing when
// none of the files exists.
std::optional<ConfigSnapshot> layeredSnapshot(std::vector<std::filesystem::path> configurationFiles,
                                              const std::optional<ConfigKey>& scope);

[[noreturn]] void decodingFailed(const std::string& context, std::exception_ptr error);

}  // namespace detail

template <Initable T>
T loadAndDecode(const std::vector<std::filesystem::path>& configurationFiles,
                const std::optional<ConfigKey>& scope, const std::string& decodeErrorContext) {
  auto snapshot = detail::layeredSnapshot(configurationFiles, scope);
  if (!snapshot) return T();
  try {
    return ConfigSnapshotDecoder(URLConfigDecodingStrategy{}).decode<T>(*snapshot);
  } catch (...) {
    detail::decodingFailed(decodeErrorContext, std::current_exception());
  }
}

template <LoadablePluginConfiguration T>
T loadForPlugin(const std::vector<std::filesystem::path>& configurationFiles) {
  std::string id(T::pluginId);
  if (id.empty()) throw VantrelError(VantrelError::Code::invalidArgument, "plugin id must not be empty");
  return loadAndDecode<T>(configurationFiles, ConfigKey::dotted("plugin." + id),
                          "failed to decode plugin configuration for '" + id + "'");
}

}  // namespace ConfigurationLoader

}  // namespace ContainerPersistence
