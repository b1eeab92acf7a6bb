// What a running container is asked through its runtime service: its
// statistics, copies in and out and connections to its ports; and the disk
// space its directory takes.
#include "ContainerResource/Bundle.h"
#include "apiserver/ContainerLive.h"
#include "apiserver/ResourceStores.h"

namespace apiserver {

ContainerResource::ContainerStats ContainerService::stats(const std::string& id) {
  return running(id, "read statistics").statistics();
}

std::uint64_t ContainerService::diskUsage(const std::string& id) {
  live(id);
  return ContainerResource::allocatedSize(directory(id));
}

void ContainerService::copyIn(const std::string& id, const std::string& source,
                              const std::string& destination, std::uint32_t mode, bool createParents) {
  running(id, "copy into it").copyIn(source, destination, mode, createParents);
}

void ContainerService::copyOut(const std::string& id, const std::string& source,
                               const std::string& destination, bool createParents) {
  running(id, "copy out of it").copyOut(source, destination, createParents);
}

VantrelOS::FileHandle ContainerService::dial(const std::string& id, std::uint32_t port) {
  return running(id, "dial port " + std::to_string(port)).dial(port);
}

}  // namespace apiserver
