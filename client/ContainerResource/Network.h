// A container network: its mode, the definition a client asks the platform to
// create, the status the platform reports, and the managed record of both.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ContainerResource/ResourceLabels.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/IPv4Address.h"

namespace ContainerResource {

enum class NetworkMode { nat, hostOnly };

std::string_view rawValue(NetworkMode mode);
// Exactly "nat" or "hostOnly".
std::optional<NetworkMode> networkModeFromRawValue(std::string_view text);
// "nat" or "hostOnly" in any letter case.
std::optional<NetworkMode> networkMode(std::string_view text);

class NetworkConfiguration {
 public:
  // The plugin of networks whose record names none.
  static constexpr std::string_view defaultPlugin = "container-network-vmnet";

  // The creation date is now. VantrelError invalidArgument
  // "invalid network name: <name>" when the name breaks the network name rule.
  NetworkConfiguration(std::string name, NetworkMode mode, std::optional<VantrelExtras::CIDRv4> ipv4Subnet,
                       std::optional<VantrelExtras::CIDRv6> ipv6Subnet, ResourceLabels labels,
                       std::string plugin, std::map<std::string, std::string> options);

  const std::string& id() const { return name_; }
  const std::string& name() const { return name_; }
  NetworkMode mode() const { return mode_; }
  JSONCoding::Date creationDate() const { return creationDate_; }
  const std::optional<VantrelExtras::CIDRv4>& ipv4Subnet() const { return ipv4Subnet_; }
  const std::optional<VantrelExtras::CIDRv6>& ipv6Subnet() const { return ipv6Subnet_; }
  const ResourceLabels& labels() const { return labels_; }
  const std::string& plugin() const { return plugin_; }
  const std::map<std::string, std::string>& options() const { return options_; }

 private:
  friend struct JSONCoding::Coding<NetworkConfiguration>;

  std::string name_;
  NetworkMode mode_;
  JSONCoding::Date creationDate_;
  std::optional<VantrelExtras::CIDRv4> ipv4Subnet_;
  std::optional<VantrelExtras::CIDRv6> ipv6Subnet_;
  ResourceLabels labels_;
  std::string plugin_;
  std::map<std::string, std::string> options_;
};

class NetworkStatus {
 public:
  NetworkStatus(VantrelExtras::CIDRv4 ipv4Subnet, VantrelExtras::IPv4Address ipv4Gateway,
                std::optional<VantrelExtras::CIDRv6> ipv6Subnet)
      : ipv4Subnet_(std::move(ipv4Subnet)), ipv4Gateway_(ipv4Gateway), ipv6Subnet_(std::move(ipv6Subnet)) {}

  const VantrelExtras::CIDRv4& ipv4Subnet() const { return ipv4Subnet_; }
  const VantrelExtras::IPv4Address& ipv4Gateway() const { return ipv4Gateway_; }
  const std::optional<VantrelExtras::CIDRv6>& ipv6Subnet() const { return ipv6Subnet_; }

 private:
  VantrelExtras::CIDRv4 ipv4Subnet_;
  VantrelExtras::IPv4Address ipv4Gateway_;
  std::optional<VantrelExtras::CIDRv6> ipv6Subnet_;
};

class NetworkResource {
 public:
  NetworkResource(NetworkConfiguration configuration, NetworkStatus status)
      : configuration_(std::move(configuration)), status_(std::move(status)) {}

  const NetworkConfiguration& configuration() const { return configuration_; }
  const NetworkStatus& status() const { return status_; }

  const std::string& id() const { return configuration_.name(); }
  const std::string& name() const { return configuration_.name(); }
  JSONCoding::Date creationDate() const { return configuration_.creationDate(); }
  const ResourceLabels& labels() const { return configuration_.labels(); }
  bool isBuiltin() const { return configuration_.labels().isBuiltin(); }

  static std::string generateId();
  // 1 to 63 lower-case letters, digits, ".", "_" and "-", beginning and
  // ending with a letter or digit.
  static bool nameValid(std::string_view name);

 private:
  NetworkConfiguration configuration_;
  NetworkStatus status_;
};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::NetworkMode>
    : JSONCoding::EnumCoding<ContainerResource::NetworkMode> {
  using T = ContainerResource::NetworkMode;
  static constexpr std::string_view typeName = "NetworkMode";
  static constexpr std::array cases{std::pair{T::nat, std::string_view("nat")},
                                    std::pair{T::hostOnly, std::string_view("hostOnly")}};
};

// Reads the older keys "id", "subnet" and "pluginInfo" too, and writes only
// the current ones; the name rule is checked last.
template <>
struct JSONCoding::Coding<ContainerResource::NetworkConfiguration> {
  static void encode(Encoder& e, const ContainerResource::NetworkConfiguration& value);
  static ContainerResource::NetworkConfiguration decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::NetworkStatus> {
  static void encode(Encoder& e, const ContainerResource::NetworkStatus& value);
  static ContainerResource::NetworkStatus decode(const Decoder& d);
};

// "id" is written first and ignored on reading.
template <>
struct JSONCoding::Coding<ContainerResource::NetworkResource> {
  static void encode(Encoder& e, const ContainerResource::NetworkResource& value);
  static ContainerResource::NetworkResource decode(const Decoder& d);
};
