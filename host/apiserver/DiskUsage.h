// What the platform's images, containers and volumes take on disk, and what
// removing those not in use would free. Sizes are allocated bytes.
//
// Images: the blobs and unpacked snapshots they reach, each counted once
// however many images share it; an image is in use when a container was
// made from it, and what only images not in use reach is reclaimable.
// Containers: their directories; in use while running, reclaimable when
// not. Volumes: their directories; in use when a container mounts them.
#pragma once

#include <filesystem>
#include <vector>

#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Volume.h"
#include "Services/ContainerAPIService/Client/DiskUsageStats.h"

namespace apiserver {

ContainerAPIClient::DiskUsageStats diskUsage(
    const std::filesystem::path& appRoot, const std::vector<ContainerResource::ContainerSnapshot>& containers,
    const std::vector<ContainerResource::VolumeConfiguration>& volumes);

}  // namespace apiserver
