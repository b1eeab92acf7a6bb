// Plugin factories: each recognises one layout of a plugin directory entry
// and makes a Plugin of it.
//   plain:  <N>/config.toml (or legacy config.json), <N>/bin/<N>, <N>/resources
//   bundle: <N>.app/Contents/Resources/config.toml (or config.json),
//           <N>.app/Contents/MacOS/<N>, <N>.app/Contents/Resources/resources
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ContainerLog/Logger.h"
#include "ContainerPlugin/Plugin.h"

namespace ContainerPlugin {

class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  // The plugin of one directory entry, nothing when the entry is no plugin
  // of this layout; throws when its configuration does not decode.
  virtual std::optional<Plugin> create(const std::filesystem::path& installURL) const = 0;
  // The plugin of that name in a plugin directory; throws for an invalid
  // name or a configuration that does not decode.
  virtual std::optional<Plugin> create(const std::filesystem::path& parentURL,
                                       const std::string& name) const = 0;
};

class DefaultPluginFactory : public PluginFactory {
 public:
  explicit DefaultPluginFactory(ContainerLog::Logger logger) : logger_(std::move(logger)) {}

  // "config.toml" in the directory if anything is there, else "config.json"
  // (with the legacy warning), else nothing.
  static std::optional<std::filesystem::path> findConfigURL(const std::filesystem::path& directory,
                                                            ContainerLog::Logger& logger);

  std::optional<Plugin> create(const std::filesystem::path& installURL) const override;
  std::optional<Plugin> create(const std::filesystem::path& parentURL,
                               const std::string& name) const override;

 private:
  mutable ContainerLog::Logger logger_;
};

class AppBundlePluginFactory : public PluginFactory {
 public:
  explicit AppBundlePluginFactory(ContainerLog::Logger logger) : logger_(std::move(logger)) {}

  std::optional<Plugin> create(const std::filesystem::path& installURL) const override;
  std::optional<Plugin> create(const std::filesystem::path& parentURL,
                               const std::string& name) const override;

 private:
  mutable ContainerLog::Logger logger_;
};

}  // namespace ContainerPlugin
