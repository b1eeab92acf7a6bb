// The disk usage of the platform's images, containers and volumes.
#pragma once

#include "Services/ContainerAPIService/Client/DiskUsageStats.h"

namespace ContainerAPIClient {

struct ClientDiskUsage {
  // VantrelError internalError when the reply carries no figures.
  static DiskUsageStats get();
};

}  // namespace ContainerAPIClient
