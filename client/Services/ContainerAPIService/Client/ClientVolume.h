// The API server's volume operations. Each call opens its own connection,
// sends one request, waits for the reply without limit and drops the
// connection. Server errors pass unchanged; only a reply that lacks its
// record becomes a VolumeError.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ContainerResource/Volume.h"

namespace ContainerAPIClient {

struct ClientVolume {
  ClientVolume() = delete;

  // VolumeError storageError "invalid response from server" when the reply
  // carries no volume.
  static ContainerResource::VolumeConfiguration create(const std::string& name, const std::string& driver,
                                                       const std::map<std::string, std::string>& driverOpts,
                                                       const std::map<std::string, std::string>& labels);
  // `delete` is spelled `delete_`, as the name is a keyword here.
  static void delete_(const std::string& name);
  static std::vector<ContainerResource::VolumeConfiguration> list();
  // VolumeError volumeNotFound with the name when the reply carries no volume.
  static ContainerResource::VolumeConfiguration inspect(const std::string& name);
  // Bytes the volume occupies; 0 when the server does not say.
  static std::uint64_t volumeDiskUsage(const std::string& name);
};

}  // namespace ContainerAPIClient
