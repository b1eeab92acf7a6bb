// Where the platform keeps its containers and volumes under the application
// root, one entity store each: "containers/<id>" holds a container's record
// beside its bundle files, "volumes/<name>" a volume's record beside its
// image file.
#pragma once

#include <filesystem>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Volume.h"

namespace apiserver {

struct ResourceStores {
  // Makes the store directories when they are missing and loads both stores.
  ResourceStores(const std::filesystem::path& appRoot, const ContainerLog::Logger& log);

  static std::filesystem::path containersPath(const std::filesystem::path& appRoot) {
    return appRoot / "containers";
  }
  static std::filesystem::path volumesPath(const std::filesystem::path& appRoot) {
    return appRoot / "volumes";
  }

  ContainerPersistence::FilesystemEntityStore<ContainerResource::ContainerSnapshot> containers;
  ContainerPersistence::FilesystemEntityStore<ContainerResource::VolumeConfiguration> volumes;
};

}  // namespace apiserver
