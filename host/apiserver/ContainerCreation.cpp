// Creating a container: its checked configuration, addresses, record and
// bundle, writable layer, runtime configuration and runtime service.
#include <algorithm>
#include <filesystem>

#include "ContainerLog/StepTimes.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerResource/Bundle.h"
#include "ContainerResource/ManagedContainer.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Vantrel/Mount.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Platform.h"
#include "apiserver/AddressAllocation.h"
#include "apiserver/ContainerLive.h"
#include "apiserver/NetworkService.h"
#include "apiserver/ResourceStores.h"
#include "apiserver/VolumeService.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerResource::ContainerConfiguration;
using ContainerResource::Filesystem;
using Code = VantrelError::Code;

namespace {

// The image's snapshot for the platform, made by the images service; never
// copied, so it is mounted read-only.
Filesystem imageSnapshot(const ContainerResource::ImageDescription& image,
                         const VantrelOCI::Platform& platform) {
  auto snapshot = ContainerAPIClient::ClientImage(image).getSnapshot(platform);
  if (std::find(snapshot.options.begin(), snapshot.options.end(), "ro") == snapshot.options.end())
    snapshot.options.push_back("ro");
  snapshot.destination = "/";
  return snapshot;
}

Filesystem initSnapshot(const std::string& reference) {
  const auto configuration = ContainerPersistence::ConfigurationLoader::load(
      ContainerPersistence::ConfigurationLoader::defaultConfigFiles());
  auto snapshot = ContainerAPIClient::ClientImage::get(reference, configuration)
                      .getSnapshot(VantrelOCI::Platform::current());
  if (std::find(snapshot.options.begin(), snapshot.options.end(), "ro") == snapshot.options.end())
    snapshot.options.push_back("ro");
  snapshot.destination = "/";
  return snapshot;
}

// "<option> on <source>" for the first option of a mount or of the root
// filesystem that gives a share an owner.
std::optional<std::string> firstShareOwner(const ContainerConfiguration& configuration,
                                           const ContainerResource::ContainerCreateOptions& options) {
  std::vector<const Filesystem*> filesystems;
  for (const auto& mount : configuration.mounts) filesystems.push_back(&mount);
  if (options.rootFsOverride()) filesystems.push_back(&*options.rootFsOverride());
  for (const Filesystem* filesystem : filesystems)
    for (const auto& option : filesystem->options)
      if (Vantrel::isShareOwnerOption(option)) return option + " on " + filesystem->source;
  return std::nullopt;
}

}  // namespace

fs::path ContainerService::directory(const std::string& id) const {
  return stores_.containers.entityPath(id);
}

ContainerConfiguration ContainerService::validated(ContainerConfiguration configuration,
                                                   const ContainerResource::ContainerCreateOptions& options,
                                                   pid_t requester) {
  const auto& id = configuration.id;
  if (!ContainerResource::ManagedContainer::nameValid(id))
    throw VantrelError(Code::invalidArgument, "container ID " + id + " is not a valid container ID");
  if (configuration.initProcess.executable.empty())
    throw VantrelError(Code::invalidArgument, "container " + id + " has no init process executable");
  if (configuration.resources.cpus < 1)
    throw VantrelError(Code::invalidArgument, "container " + id + " needs at least one CPU");
  runtimes_.plugin(configuration.runtimeHandler);
  // Only the machine service gives a share an owner, and only a user's own
  // home: from anyone else, "idmap=0:0" on /etc would let the guest's root
  // write there as the host's.
  if (const auto owner = firstShareOwner(configuration, options);
      owner && !machineService_.isMachineService(requester))
    throw VantrelError(Code::invalidArgument,
                       "the share option " + *owner + " is accepted from the machine service only");
  // Volumes are mounted from the volume store's own image, whatever path the
  // request named.
  for (auto& mount : configuration.mounts) {
    const auto name = mount.volumeName();
    if (!name) continue;
    const auto volume = stores_.volumes.retrieve(*name);
    if (!volume) throw VantrelError(Code::notFound, "volume " + *name + " not found");
    mount.source = (stores_.volumes.entityPath(*name) / VolumeService::imageName).string();
  }
  return configuration;
}

void ContainerService::create(ContainerConfiguration requested,
                              const ContainerResource::ContainerCreateOptions& options,
                              const Vantrel::Kernel& kernel, const std::optional<std::string>& initImage,
                              const std::optional<std::vector<std::uint8_t>>& runtimeData, pid_t requester) {
  ContainerLog::StepTimes times(log_, "create");
  auto configuration = validated(std::move(requested), options, requester);
  const std::string id = configuration.id;
  // The images service may take a while: asked before the store is locked.
  const Filesystem rootfs = options.rootFsOverride()
                                ? *options.rootFsOverride()
                                : imageSnapshot(configuration.image, configuration.platform);
  times.mark("image snapshot");
  const Filesystem initfs = initSnapshot(initImage.value_or(defaultInitImage_));
  times.mark("init image snapshot");

  std::lock_guard lock(mutex_);
  times.mark("store lock");
  const fs::path path = directory(id);
  if (stores_.containers.retrieve(id) || fs::exists(fs::symlink_status(path)))
    throw VantrelError(Code::exists, "container " + id + " already exists");
  const auto attachments =
      allocateAttachments(configuration.networks, networks_.list(), stores_.containers.list());
  try {
    fs::create_directories(path);
    const ContainerResource::Bundle bundle(path);
    bundle.set(configuration);
    bundle.write("options.json", options);
    bundle.write("kernel.json", kernel);
    bundle.setContainerRootFs(rootfs);
    times.mark("bundle");
    writeRuntimeConfiguration(configuration, options, kernel, initfs, rootfs, runtimeData);
    times.mark("runtime configuration");
    // The record last: a directory without one is what a crash left.
    stores_.containers.create(ContainerResource::ContainerSnapshot(
        configuration, ContainerResource::RuntimeStatus::stopped, attachments, std::nullopt));
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    throw;
  }
  times.mark("record");
  try {
    runtimes_.register_(configuration.runtimeHandler, id, path);
  } catch (...) {
    stores_.containers.delete_(id);
    throw;
  }
  times.mark("runtime service registration");
  live_[id] = std::make_shared<Live>();
  log_.info("created container", ContainerLog::Metadata{{"id", id}});
}

void ContainerService::writeRuntimeConfiguration(
    const ContainerConfiguration& configuration, const ContainerResource::ContainerCreateOptions& options,
    const Vantrel::Kernel& kernel, const Filesystem& initfs, const Filesystem& rootfs,
    const std::optional<std::vector<std::uint8_t>>& runtimeData) {
  const fs::path path = directory(configuration.id);
  std::optional<Filesystem> writableLayer;
  // A replaced root filesystem is the caller's own, written to as it is; a
  // read-only container keeps the image's snapshot as it is, read-only.
  if (!options.rootFsOverride() && !configuration.readOnly) {
    const fs::path image = path / writableLayerName;
    spareLayer_.make(image, configuration.resources.storage.value_or(
                                ContainerResource::VolumeStorage::defaultVolumeSizeBytes));
    writableLayer = Filesystem::block("ext4", image.string(), "/", {});
  }
  RuntimeClient::RuntimeConfiguration runtime{
      path,
      initfs,
      kernel,
      configuration,
      rootfs,
      options,
      runtimeData ? std::optional<std::string>(std::string(runtimeData->begin(), runtimeData->end()))
                  : std::nullopt,
      writableLayer};
  runtime.writeRuntimeConfiguration();
}

}  // namespace apiserver
