// An installed plugin: its executable, its configuration and its optional
// resources directory, with the launchd label and Mach service names that
// follow from its name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ContainerPlugin/PluginConfig.h"

namespace ContainerPlugin {

struct Plugin {
  std::filesystem::path binaryURL;
  PluginConfig config;
  std::optional<std::filesystem::path> resourceURL;

  // The last path component of the executable.
  std::string name() const { return binaryURL.filename().string(); }
  bool shouldBoot() const { return config.servicesConfig && config.servicesConfig->loadAtBoot; }

  // "com.veduv.container.<name>", then ".<instanceId>" when one is given.
  std::string getLaunchdLabel(const std::optional<std::string>& instanceId = std::nullopt) const;
  // "com.veduv.container.<type>.<name>[.<instanceId>]" for every configured
  // service, in order.
  std::vector<std::string> getMachServices(const std::optional<std::string>& instanceId = std::nullopt) const;
  std::optional<std::string> getMachService(const std::optional<std::string>& instanceId,
                                            PluginConfig::DaemonPluginType type) const;
  bool hasType(PluginConfig::DaemonPluginType type) const;

  // Replaces this process with the plugin's executable; args[0] is replaced
  // by its path. Returns only by throwing the POSIX error of the failure.
  void exec(const std::vector<std::string>& args) const;

  friend bool operator==(const Plugin&, const Plugin&) = default;
};

}  // namespace ContainerPlugin

// The keyed form; the two paths are written as file URLs.
template <>
struct JSONCoding::Coding<ContainerPlugin::Plugin> {
  static void encode(Encoder& e, const ContainerPlugin::Plugin& value);
  static ContainerPlugin::Plugin decode(const Decoder& d);
};
