// `volume prune`: every volume that no container's configuration mounts,
// measured and deleted one after the other, then the space reclaimed.
#include <cstdint>
#include <unordered_set>

#include "ContainerCommands/Output/ByteCount.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientVolume;

void Application::VolumeCommand::VolumePrune::run() {
  // Volumes are listed before containers, so a container that appears between the two calls still
  // marks its volumes as in use.
  const auto volumes = ClientVolume::list();
  const auto containers =
      ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all);

  // Mounts that have no volume name add nothing here.
  std::unordered_set<std::string> inUse;
  for (const auto& container : containers)
    for (const auto& mount : container.configuration.mounts)
      if (auto name = mount.volumeName()) inUse.insert(*name);

  std::uint64_t reclaimed = 0;
  std::vector<std::string> pruned;
  for (const auto& volume : volumes) {
    if (inUse.contains(volume.name)) continue;
    // The try block covers one volume, so a failure is logged and the loop goes on to the next. If
    // measuring fails, the deletion is skipped too.
    try {
      // The size has to be read while the volume still exists. It is added after the deletion
      // succeeds, so a volume that could not be deleted does not count as reclaimed.
      const std::uint64_t size = ClientVolume::volumeDiskUsage(volume.name);
      ClientVolume::delete_(volume.name);
      reclaimed += size;
      pruned.push_back(volume.name);
    } catch (...) {
      log().error(
          "failed to prune volume",
          ContainerLog::Metadata{{"id", volume.name}, {"error", describeError(std::current_exception())}});
    }
  }
  // Pruned names are the command's output, while the total goes to the log, also when nothing was
  // pruned.
  for (const auto& name : pruned) Output::emit(name);
  log().info("Reclaimed " + formatByteCount(reclaimed) + " in disk space");
}

}  // namespace ContainerCommands
