// A plugin's configuration: its one-line description and, for a plugin that
// offers XPC services, how launchd runs it and which services it offers.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace ContainerPlugin {

struct PluginConfig {
  enum class DaemonPluginType { runtime, network, core, auxiliary };

  struct Service {
    DaemonPluginType type = DaemonPluginType::runtime;
    std::optional<std::string> description;
    friend bool operator==(const Service&, const Service&) = default;
  };

  struct ServicesConfig {
    bool loadAtBoot = false;
    bool runAtLoad = false;
    std::vector<Service> services;
    std::vector<std::string> defaultArguments;
    friend bool operator==(const ServicesConfig&, const ServicesConfig&) = default;
  };

  std::string abstract;
  std::optional<std::string> author;
  std::optional<ServicesConfig> servicesConfig;

  // A command-line plugin: one without services.
  bool isCLI() const { return !servicesConfig.has_value(); }

  // Reads "<name>.toml" or "<name>.json". Nothing when the file is missing or
  // unreadable, the extension is neither (compared exactly), or TOML bytes
  // are not UTF-8; throws toml::parse_error for malformed TOML and
  // JSONCoding::DecodingError for content that does not map onto the record.
  static std::optional<PluginConfig> fromConfigURL(const std::filesystem::path& configURL);

  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};

std::string_view typeName(PluginConfig::DaemonPluginType type);

}  // namespace ContainerPlugin

template <>
struct JSONCoding::Coding<ContainerPlugin::PluginConfig::DaemonPluginType>
    : JSONCoding::EnumCoding<ContainerPlugin::PluginConfig::DaemonPluginType> {
  using Type = ContainerPlugin::PluginConfig::DaemonPluginType;
  static constexpr std::string_view typeName = "DaemonPluginType";
  static constexpr std::array cases{std::pair{Type::runtime, std::string_view("runtime")},
                                    std::pair{Type::network, std::string_view("network")},
                                    std::pair{Type::core, std::string_view("core")},
                                    std::pair{Type::auxiliary, std::string_view("auxiliary")}};
};

template <>
struct JSONCoding::Coding<ContainerPlugin::PluginConfig::Service>
    : JSONCoding::RecordCoding<ContainerPlugin::PluginConfig::Service> {
  using T = ContainerPlugin::PluginConfig::Service;
  static constexpr auto fields() {
    return std::tuple{field("type", &T::type), field("description", &T::description)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerPlugin::PluginConfig::Service>;

template <>
struct JSONCoding::Coding<ContainerPlugin::PluginConfig::ServicesConfig>
    : JSONCoding::RecordCoding<ContainerPlugin::PluginConfig::ServicesConfig> {
  using T = ContainerPlugin::PluginConfig::ServicesConfig;
  static constexpr auto fields() {
    return std::tuple{field("loadAtBoot", &T::loadAtBoot), field("runAtLoad", &T::runAtLoad),
                      field("services", &T::services), field("defaultArguments", &T::defaultArguments)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerPlugin::PluginConfig::ServicesConfig>;

template <>
struct JSONCoding::Coding<ContainerPlugin::PluginConfig>
    : JSONCoding::RecordCoding<ContainerPlugin::PluginConfig> {
  using T = ContainerPlugin::PluginConfig;
  static constexpr auto fields() {
    return std::tuple{field("abstract", &T::abstract), field("author", &T::author),
                      field("servicesConfig", &T::servicesConfig)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerPlugin::PluginConfig>;
