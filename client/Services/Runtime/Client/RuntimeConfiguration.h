// The records a per-container runtime service is started from and reports:
// the sandbox's configuration file, its state, and what it is told about the
// networks it joins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/Network.h"
#include "ContainerResource/RuntimeStatus.h"
#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Kernel.h"

namespace RuntimeClient {

struct RuntimeConfiguration {
  // The sandbox's directory; the configuration file lives directly in it.
  std::filesystem::path path;
  // The sandbox's boot (init) filesystem.
  ContainerResource::Filesystem initialFilesystem;
  Vantrel::Kernel kernel;
  std::optional<ContainerResource::ContainerConfiguration> containerConfiguration;
  std::optional<ContainerResource::Filesystem> containerRootFilesystem;
  std::optional<ContainerResource::ContainerCreateOptions> options;
  // Bytes only the runtime interprets (for Linux: a LinuxRuntimeData).
  std::optional<std::string> runtimeData;
  // A block image that takes the container's writes, so that its root
  // filesystem (an image shared by every container of that image) is only
  // ever mounted read-only beneath it. Absent: the root filesystem is
  // mounted as it is described.
  std::optional<ContainerResource::Filesystem> containerWritableLayer = std::nullopt;

  static constexpr const char* fileName = "runtime-configuration.json";

  std::filesystem::path runtimeConfigurationPath() const { return path / fileName; }

  // Replaces the file atomically, so a crash never leaves half a file.
  void writeRuntimeConfiguration() const;
  // notFound when the file cannot be read; decoding errors pass unchanged.
  static RuntimeConfiguration readRuntimeConfiguration(const std::filesystem::path& directory);
};

struct SandboxSnapshot {
  ContainerResource::RuntimeStatus status;
  std::vector<ContainerResource::Attachment> networks;
  std::vector<ContainerResource::ContainerSnapshot> containers;
};

struct NetworkBootstrapInfo {
  NetworkBootstrapInfo(std::string plugin,
                       std::optional<ContainerResource::Attachment> attachment = std::nullopt,
                       std::optional<ContainerResource::NetworkMode> mode = std::nullopt)
      : plugin(std::move(plugin)), attachment(std::move(attachment)), mode(mode) {}

  std::string plugin;
  // What the platform allocated to the sandbox on this network and how the
  // network reaches out. The platform's own network plugin is the API server,
  // which hands these over here instead of being asked for them; both are
  // optional keys, so a record with only "plugin" still reads.
  std::optional<ContainerResource::Attachment> attachment;
  std::optional<ContainerResource::NetworkMode> mode;
};

struct NetworkInterfaceKey {
  std::string plugin;
  std::optional<std::string> variant;

  bool operator==(const NetworkInterfaceKey&) const = default;
};

struct LinuxRuntimeData {
  std::optional<std::string> variant;
};

}  // namespace RuntimeClient

template <>
struct std::hash<RuntimeClient::NetworkInterfaceKey> {
  std::size_t operator()(const RuntimeClient::NetworkInterfaceKey& key) const noexcept;
};

template <>
struct JSONCoding::Coding<RuntimeClient::RuntimeConfiguration> {
  static void encode(Encoder& e, const RuntimeClient::RuntimeConfiguration& value);
  static RuntimeClient::RuntimeConfiguration decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<RuntimeClient::SandboxSnapshot> {
  static void encode(Encoder& e, const RuntimeClient::SandboxSnapshot& value);
  static RuntimeClient::SandboxSnapshot decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<RuntimeClient::NetworkBootstrapInfo> {
  static void encode(Encoder& e, const RuntimeClient::NetworkBootstrapInfo& value);
  static RuntimeClient::NetworkBootstrapInfo decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<RuntimeClient::LinuxRuntimeData> {
  static void encode(Encoder& e, const RuntimeClient::LinuxRuntimeData& value);
  static RuntimeClient::LinuxRuntimeData decode(const Decoder& d);
};
