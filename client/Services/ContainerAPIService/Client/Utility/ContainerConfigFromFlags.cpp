/*
 * Turns command options into a container configuration, a kernel and the init image choice. Apart
 * from the process options, option texts are parsed first, so a bad value fails before anything is
 * fetched. The images and the kernel are then obtained one after another, with progress reported
 * by phase. Volumes and networks are resolved near the end, because a volume made here has to be
 * removed again if a later step fails; a scope guard collects the names of such volumes and
 * deletes them unless told to keep them.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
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
  // An empty handler is passed on as empty, so the receiver can still see that nobody listens; a
  // wrapper around it would look like a real one.
  if (!progressUpdate) return {};
  return ProgressTaskCoordinator::handler(task, progressUpdate);
}

// The mounts of the options, parsed: tmpfs first, then the volume values,
// then the mount values. Volumes are only named here.
std::vector<VolumeOrFilesystem> parsedMounts(const Flags::Management& management) {
  std::vector<VolumeOrFilesystem> entries;
  for (auto& mount : Parser::tmpfsMounts(management.tmpFs)) entries.emplace_back(std::move(mount));
  for (auto& entry : Parser::volumes(management.volumes, std::nullopt)) entries.push_back(std::move(entry));
  for (auto& entry : Parser::mounts(management.mounts, std::nullopt)) entries.push_back(std::move(entry));
  return entries;
}

// The volumes an assembly made, removed again unless the assembly succeeds:
// a failed run must not leave one more volume behind at every try.
class CreatedVolumes {
 public:
  explicit CreatedVolumes(ContainerLog::Logger& log) : log_(log) {}
  // Runs on a normal exit as well as during unwinding, and does nothing once keep() has emptied
  // the list. Each deletion has its own try block: an exception leaving a destructor would end the
  // program, and one failed removal must not stop the others.
  ~CreatedVolumes() {
    for (const auto& name : names_) {
      try {
        ClientVolume::delete_(name);
      } catch (...) {
        log_.warning(
            "cannot remove a volume made for a failed container configuration",
            ContainerLog::Metadata{{"volume", name}, {"error", describeError(std::current_exception())}});
      }
    }
  }
  // A copy would hold the same names and delete the volumes a second time, or delete them after
  // the original was told to keep them.
  CreatedVolumes(const CreatedVolumes&) = delete;
  CreatedVolumes& operator=(const CreatedVolumes&) = delete;

  void add(std::string name) { names_.push_back(std::move(name)); }
  void keep() { names_.clear(); }

 private:
  ContainerLog::Logger& log_;
  std::vector<std::string> names_;
};

// Volumes are found or created one at a time, in option order.
std::vector<Filesystem> mountsFrom(std::vector<VolumeOrFilesystem> entries, CreatedVolumes& created,
                                   ContainerLog::Logger& log) {
  std::vector<Filesystem> mounts;
  for (auto& entry : entries) {
    if (auto* filesystem = std::get_if<Filesystem>(&entry)) {
      mounts.push_back(std::move(*filesystem));
      continue;
    }
    const auto& parsed = std::get<ParsedVolume>(entry);
    // A volume named by two entries is made by the first and found by the second, so made is true
    // once and the name is recorded once. A volume that existed before the call is never recorded
    // and so survives a failure.
    const auto [volume, made] = Utility::findOrCreateVolume(parsed, log);
    // Recorded straight after creation, so that a failure in this entry's remaining work or in a
    // later entry still removes it.
    if (made) created.add(parsed.name);
    mounts.push_back(Filesystem::volume(parsed.name, volume.format, volume.source, parsed.destination,
                                        parsed.options, Filesystem::CacheMode::on,
                                        Filesystem::SyncMode::fsync));
  }
  return mounts;
}

// The parsed network values; none at all when "none" asks for no network.
std::optional<std::vector<Parser::ParsedNetwork>> parsedNetworks(const Flags::Management& management) {
  std::vector<Parser::ParsedNetwork> parsed;
  // Each value is parsed before the search for the special name, so a malformed value is reported
  // even when that name is also present.
  for (const auto& value : management.networks) parsed.push_back(Parser::network(value));
  // The raw option text is compared, so only a value that is exactly the special name counts.
  if (std::ranges::find(management.networks, NetworkClient::noNetworkName) == management.networks.end())
    return parsed;
  if (management.networks.size() > 1)
    throw VantrelError(
        VantrelError::Code::unsupported,
        "no other networks may be created along with network " + std::string(NetworkClient::noNetworkName));
  // No value and an empty list mean different things: the first leads to no attachments, while the
  // empty list returned above for no options leads to the builtin network.
  return std::nullopt;
}

std::vector<ContainerResource::AttachmentConfiguration> networksFrom(
    const std::string& id, const std::optional<std::vector<Parser::ParsedNetwork>>& parsed,
    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig) {
  if (!parsed) return {};

  const NetworkClient client(NetworkClient::defaultServiceIdentifier);
  std::optional<std::string> builtinNetworkId;
  // A missing builtin network is not an error yet; getAttachmentConfigurations throws only if the
  // container would have to use it.
  if (const auto builtin = client.builtin()) builtinNetworkId = builtin->id();
  auto attachments = Utility::getAttachmentConfigurations(id, builtinNetworkId, *parsed,
                                                          containerSystemConfig.dns().domain());
  // Only proves that every network exists.
  for (const auto& attachment : attachments) client.get(attachment.network());
  return attachments;
}

// On an arm64 host, an amd64 request turns this on without the flag, and the flag turns it on for
// other requests. On another host the flag throws, and without it the result is false.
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
  // The limit applies to the parsed list: 64 descriptors pass and 65 are refused. Counting comes
  // before the overlap check, which therefore sees at most 64.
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
  // Throws for text other than "http" or "https". The same scheme then serves both image fetches.
  const RequestScheme scheme(registry.scheme);
  // Beyond the range of int a limit is as good as none; below 1 the images client refuses it.
  const int downloads = static_cast<int>(std::clamp<std::int64_t>(
      imageFetch.maxConcurrentDownloads, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  // Every option text is checked before the platform is asked anything; only
  // the process options wait for the image's configuration.
  auto resources = Parser::resources(resource.cpus, resource.memory, containerSystemConfig.container().cpus(),
                                     containerSystemConfig.container().memory());
  // Volumes are still only names at this point; mountsFrom looks them up or makes them after the
  // images are ready, so a failed fetch leaves none behind.
  auto mountEntries = parsedMounts(management);
  std::optional<std::uint64_t> shmSize;
  if (management.shmSize) shmSize = Parser::memoryStringAsBytes(*management.shmSize);
  const auto networks = parsedNetworks(management);
  const bool rosetta = rosettaFor(management, requestedPlatform);
  auto labels = Parser::labels(management.labels);
  auto publishedPorts = publishedPortsFrom(management.publishPorts);
  auto publishedSockets = Parser::publishSockets(management.publishSockets);
  auto capabilities = Parser::capabilities(management.capAdd, management.capDrop);
  auto maskedPaths = Parser::maskedPaths(management.maskedPaths);
  auto readonlyPaths = Parser::readonlyPaths(management.readonlyPaths);

  // Each phase's task replaces the one before, so a finished phase's late
  // progress no longer reaches the caller.
  ProgressTaskCoordinator coordinator;
  announce(progressUpdate, "Fetching image", "blobs");
  const auto fetched = ClientImage::fetch(image, requestedPlatform, scheme, containerSystemConfig,
                                          handlerFor(coordinator.startTask(), progressUpdate), downloads);

  announce(progressUpdate, "Unpacking image", "entries");
  // The result is dropped, as the call is made for its effect on the snapshot of the requested
  // platform.
  fetched.getCreateSnapshot(requestedPlatform, handlerFor(coordinator.startTask(), progressUpdate));

  announce(progressUpdate, "Fetching kernel", "binary");
  // getKernel takes no progress handler, so this phase is announced but starts no task of its own.
  auto kernel = getKernel(management);

  // The init image runs on the host, whatever platform the container asks for.
  announce(progressUpdate, "Fetching init image", "blobs");
  // The option wins over the configured image. This resolved reference is used for fetching only
  // and is not what the caller gets back.
  const std::string initImageReference =
      management.initImage.value_or(containerSystemConfig.vminit().image());
  const auto initImage =
      ClientImage::fetch(initImageReference, Platform::current(), scheme, containerSystemConfig,
                         handlerFor(coordinator.startTask(), progressUpdate), downloads);

  announce(progressUpdate, "Unpacking init image", "entries");
  initImage.getCreateSnapshot(Platform::current(), handlerFor(coordinator.startTask(), progressUpdate));
  coordinator.finish();

  // The configuration is the one for the requested platform and may be absent, so it is tested
  // before the stop signal is read from it.
  const auto imageConfig = fetched.config(requestedPlatform).config;
  ContainerConfiguration config(id, fetched.description(),
                                Parser::process(arguments, process, management, imageConfig));
  config.platform = requestedPlatform;
  config.resources = std::move(resources);
  // From here until keep(), an exception removes the volumes made so far. The guard goes to
  // mountsFrom by reference, so volumes made before a failure halfway through the list are covered
  // too.
  CreatedVolumes createdVolumes(log);
  config.mounts = mountsFrom(std::move(mountEntries), createdVolumes, log);
  config.shmSize = shmSize;
  config.virtualization = management.virtualization;
  // Comes after the volumes and can throw, for example when no network was named and there is no
  // builtin one; the guard then cleans up.
  config.networks = networksFrom(id, networks, containerSystemConfig);
  // With DNS disabled the field keeps the value it was constructed with. Otherwise a domain from
  // the options replaces the configured one, while the name servers, search domains and options
  // come from the command alone.
  if (!management.dnsDisabled) {
    config.dns = ContainerConfiguration::DNSConfiguration(
        management.dns.nameservers,
        management.dns.domain ? management.dns.domain : containerSystemConfig.dns().domain(),
        management.dns.searchDomains, management.dns.options);
  }
  config.rosetta = rosetta;
  config.labels = std::move(labels);
  config.publishedPorts = std::move(publishedPorts);
  config.publishedSockets = std::move(publishedSockets);
  config.ssh = management.ssh;
  config.readOnly = management.readOnly;
  config.useInit = management.useInit;
  config.capAdd = std::move(capabilities.capAdd);
  config.capDrop = std::move(capabilities.capDrop);
  config.maskedPaths = std::move(maskedPaths);
  config.readonlyPaths = std::move(readonlyPaths);
  if (imageConfig) config.stopSignal = imageConfig->stopSignal;
  // Without the option, the handler set by the configuration's constructor stays.
  if (management.runtime) config.runtimeHandler = *management.runtime;
  // Must follow the volume and network steps: called before networksFrom, it would leave new
  // volumes behind when a network lookup fails.
  createdVolumes.keep();

  // The init image is returned as the option gave it, so it is empty when the configured default
  // was fetched.
  return {std::move(config), std::move(kernel), management.initImage};
}

}  // namespace ContainerAPIClient
