// The platform's named volumes. A volume is an ext4 image file, sparse, made
// by the runtime's formatter as "volume.img" in the volume's directory of the
// volume store, beside its record. The image is complete and on disk before
// the record is written, and the record goes first when a volume is deleted:
// a directory without a record is what a crash left, and a start removes it,
// so the next start has the whole volume or none of it.
//
// Replies give the volume's size as the bytes it takes on disk now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Volume.h"
#include "ContainerXPC/XPCServer.h"

namespace apiserver {

class VolumeService {
 public:
  using ContainerLister = std::function<std::vector<ContainerResource::ContainerSnapshot>()>;
  using Store = ContainerPersistence::FilesystemEntityStore<ContainerResource::VolumeConfiguration>;

  static constexpr std::string_view driver = "local";
  static constexpr std::string_view format = "ext4";
  static constexpr std::string_view imageName = "volume.img";
  // The one driver option: the image's size in bytes, with an optional K, M,
  // G, T or P suffix (binary multiples).
  static constexpr std::string_view sizeOption = "size";
  static constexpr std::uint64_t minimumSize = std::uint64_t(1) << 20;

  // Removes what crashes left in the store's directory.
  VolumeService(Store& store, ContainerLister containers, ContainerLog::Logger log);

  // An empty name makes an anonymous volume: a generated name and the
  // anonymous label. VantrelError: invalidArgument for a bad name, driver,
  // option or size; exists for a name in use; internalError when the image
  // cannot be made (nothing is kept then).
  ContainerResource::VolumeConfiguration create(const std::string& name, const std::string& driver,
                                                const std::map<std::string, std::string>& options,
                                                std::map<std::string, std::string> labels);
  // VantrelError notFound; invalidState while a container mounts it.
  void delete_(const std::string& name);
  std::vector<ContainerResource::VolumeConfiguration> list();
  // VantrelError notFound.
  ContainerResource::VolumeConfiguration inspect(const std::string& name);
  // Bytes the volume takes on disk. VantrelError notFound.
  std::uint64_t diskUsage(const std::string& name);

  // "volumeCreate", "volumeDelete", "volumeList", "volumeInspect" and
  // "volumeDiskUsage".
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

  // The size option's text in bytes. VantrelError invalidArgument.
  static std::uint64_t parseSize(const std::string& text);

 private:
  ContainerResource::VolumeConfiguration reported(ContainerResource::VolumeConfiguration volume) const;
  ContainerResource::VolumeConfiguration retrieve(const std::string& name);

  Store& store_;
  ContainerLister containers_;
  ContainerLog::Logger log_;
  std::mutex mutex_;
  // Names whose images are being made.
  std::set<std::string> creating_;
};

}  // namespace apiserver
