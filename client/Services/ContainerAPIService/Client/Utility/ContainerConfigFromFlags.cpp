#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"
#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

using ContainerResource::ContainerConfiguration;
using ContainerResource::Filesystem;
using TerminalProgress::ProgressHandler;
using TerminalProgress::ProgressTask;
using TerminalProgress::ProgressTaskCoordinator;
using TerminalProgress::ProgressUpdateEvent;
using VantrelOCI::Platform;

namespace {

constexpr std::size_t publishedPortLimit = 64;

// Each fetching phase is announced with its description and the unit it counts.
void announce(const ProgressHandler& progressUpdate, std::string description, std::string itemsName) {
  if (!progressUpdate) return;
  progressUpdate({ProgressUpdateEvent::setDescription(std::move(description)),
                  ProgressUpdateEvent::setItemsName(std::move(itemsName))});
}

ProgressHandler handlerFor(const ProgressTask& task, const ProgressHandler& progressUpdate) {
  if (!progressUpdate) return {};
  return ProgressTaskCoordinator::handler(task, progressUpdate);
}

std::vector<Filesystem> mountsFrom(const Flags::Management& management, ContainerLog::Logger& log) {
  auto mounts = Parser::tmpfsMounts(management.tmpFs);
  auto entries = Parser::volumes(management.volumes, std::nullopt);
  for (auto& entry : Parser::mounts(management.mounts, std::nullopt)) entries.push_back(std::move(entry));
  // Volumes are found or created one at a time, in option order.
  for (auto& entry : entries) {
    if (auto* filesystem = std::get_if<Filesystem>(&entry)) {
      mounts.push_back(std::move(*filesystem));
      continue;
    }
    const auto& parsed = std::get<ParsedVolume>(entry);
    const auto volume = Utility::getOrCreateVolume(parsed, log);
    mounts.push_back(Filesystem::volume(parsed.name, volume.format, volume.source, parsed.destination,
                                        parsed.options, Filesystem::CacheMode::on,
                                        Filesystem::SyncMode::fsync));
  }
  return mounts;
}

std::vector<ContainerResource::AttachmentConfiguration> networksFrom(
    const std::string& id, const Flags::Management& management,
    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig) {
  std::vector<Parser::ParsedNetwork> parsed;
  for (const auto& value : management.networks) parsed.push_back(Parser::network(value));

  const bool noneNamed =
      std::ranges::find(management.networks, NetworkClient::noNetworkName) != management.networks.end();
  if (noneNamed) {
    if (management.networks.size() == 1) return {};
    throw VantrelError(
        VantrelError::Code::unsupported,
        "no other networks may be created along with network " + std::string(NetworkClient::noNetworkName));
  }

  const NetworkClient client(NetworkClient::defaultServiceIdentifier);
  std::optional<std::string> builtinNetworkId;
  if (const auto builtin = client.builtin()) builtinNetworkId = builtin->id();
  auto attachments = Utility::getAttachmentConfigurations(id, builtinNetworkId, parsed,
                                                          containerSystemConfig.dns().domain());
  // Only proves that every network exists.
  for (const auto& attachment : attachments) client.get(attachment.network());
  return attachments;
}

bool rosettaFor(const Flags::Management& management, const Platform& requested) {
  const std::string hostArchitecture = Platform::current().architecture();
  const bool rosetta =
      management.rosetta || (hostArchitecture == "arm64" && requested.architecture() == "amd64");
  if (management.rosetta && hostArchitecture != "arm64")
    throw VantrelError(VantrelError::Code::unsupported, "--rosetta flag requires an arm64 host");
  return rosetta;
}

std::vector<ContainerResource::PublishPort> publishedPortsFrom(const std::vector<std::string>& values) {
  auto ports = Parser::publishPorts(values);
  if (ports.size() > publishedPortLimit)
    throw VantrelError(
        VantrelError::Code::invalidArgument,
        "cannot exceed more than " + std::to_string(publishedPortLimit) + " port publish descriptors");
  if (ContainerResource::hasOverlaps(ports))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "host ports for different publish port specs may not overlap");
  return ports;
}

}  // namespace

Utility::ContainerCreation Utility::containerConfigFromFlags(
    const std::string& id, const std::string& image, const std::vector<std::string>& arguments,
    const Flags::Process& process, const Flags::Management& management, const Flags::Resource& resource,
    const Flags::Registry& registry, const Flags::ImageFetch& imageFetch,
    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig,
    const TerminalProgress::ProgressHandler& progressUpdate, ContainerLog::Logger& log) {
  const Platform requestedPlatform = DefaultPlatform::resolveWithDefaults(
      management.platform, management.os, management.arch, ContainerPersistence::processEnvironment(), &log);
  const RequestScheme scheme(registry.scheme);
  // Beyond the range of int a limit is as good as none; below 1 the images client refuses it.
  const int downloads = static_cast<int>(std::clamp<std::int64_t>(
      imageFetch.maxConcurrentDownloads, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  // Each phase's task replaces the one before, so a finished phase's late
  // progress no longer reaches the caller.
  ProgressTaskCoordinator coordinator;
  announce(progressUpdate, "Fetching image", "blobs");
  const auto fetched = ClientImage::fetch(image, requestedPlatform, scheme, containerSystemConfig,
                                          handlerFor(coordinator.startTask(), progressUpdate), downloads);

  announce(progressUpdate, "Unpacking image", "entries");
  fetched.getCreateSnapshot(requestedPlatform, handlerFor(coordinator.startTask(), progressUpdate));

  announce(progressUpdate, "Fetching kernel", "binary");
  auto kernel = getKernel(management);

  // The init image runs on the host, whatever platform the container asks for.
  announce(progressUpdate, "Fetching init image", "blobs");
  const std::string initImageReference =
      management.initImage.value_or(containerSystemConfig.vminit().image());
  const auto initImage =
      ClientImage::fetch(initImageReference, Platform::current(), scheme, containerSystemConfig,
                         handlerFor(coordinator.startTask(), progressUpdate), downloads);

  announce(progressUpdate, "Unpacking init image", "entries");
  initImage.getCreateSnapshot(Platform::current(), handlerFor(coordinator.startTask(), progressUpdate));
  coordinator.finish();

  const auto imageConfig = fetched.config(requestedPlatform).config;
  ContainerConfiguration config(id, fetched.description(),
                                Parser::process(arguments, process, management, imageConfig));
  config.platform = requestedPlatform;
  config.resources =
      Parser::resources(resource.cpus, resource.memory, containerSystemConfig.container().cpus(),
                        containerSystemConfig.container().memory());
  config.mounts = mountsFrom(management, log);
  if (management.shmSize) config.shmSize = Parser::memoryStringAsBytes(*management.shmSize);
  config.virtualization = management.virtualization;
  config.networks = networksFrom(id, management, containerSystemConfig);
  if (!management.dnsDisabled) {
    config.dns = ContainerConfiguration::DNSConfiguration(
        management.dns.nameservers,
        management.dns.domain ? management.dns.domain : containerSystemConfig.dns().domain(),
        management.dns.searchDomains, management.dns.options);
  }
  config.rosetta = rosettaFor(management, requestedPlatform);
  config.labels = Parser::labels(management.labels);
  config.publishedPorts = publishedPortsFrom(management.publishPorts);
  config.publishedSockets = Parser::publishSockets(management.publishSockets);
  config.ssh = management.ssh;
  config.readOnly = management.readOnly;
  config.useInit = management.useInit;
  auto capabilities = Parser::capabilities(management.capAdd, management.capDrop);
  config.capAdd = std::move(capabilities.capAdd);
  config.capDrop = std::move(capabilities.capDrop);
  config.maskedPaths = Parser::maskedPaths(management.maskedPaths);
  config.readonlyPaths = Parser::readonlyPaths(management.readonlyPaths);
  if (imageConfig) config.stopSignal = imageConfig->stopSignal;
  if (management.runtime) config.runtimeHandler = *management.runtime;

  return {std::move(config), std::move(kernel), management.initImage};
}

}  // namespace ContainerAPIClient
