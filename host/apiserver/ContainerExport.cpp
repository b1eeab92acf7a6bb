// A container's filesystem exported as a tar archive on the host.
#include <unistd.h>

#include <random>

#include "ContainerResource/Bundle.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ContainerLive.h"
#include "apiserver/LayeredExport.h"
#include "apiserver/ResourceStores.h"

namespace apiserver {

namespace fs = std::filesystem;

void ContainerService::export_(const std::string& id, const fs::path& archive) {
  const auto container = live(id);
  if (!archive.is_absolute())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "export path " + archive.string() + " is not absolute");
  const fs::path path = directory(id);
  const auto rootfs = ContainerResource::Bundle(path).containerRootfs();
  if (!rootfs.isBlock())
    throw VantrelError(
        VantrelError::Code::unsupported,
        "container " + id + " has a root filesystem that is no block image and cannot be exported");
  // Hidden, so that the container's disk usage leaves it out.
  const fs::path scratch = path / (".export-" + std::to_string(std::random_device{}()));
  fs::create_directories(scratch);
  struct Removal {
    fs::path directory;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(directory, ignored);
    }
  } removal{scratch};

  std::optional<fs::path> layer;
  if (const fs::path writable = path / writableLayerName; fs::exists(writable)) {
    std::optional<RuntimeClient::RuntimeClient> client;
    {
      std::lock_guard lock(container->mutex);
      if (!container->initExit) client = container->runtime;
    }
    // A running container keeps writing: its service takes a consistent copy.
    if (client) {
      layer = scratch / "layer.ext4";
      client->snapshotDisk(writable.string(), layer->string());
    } else {
      layer = writable;
    }
  }
  exportLayeredFilesystem(rootfs.source, layer, archive, scratch);
}

}  // namespace apiserver
