/*
 * Adds up allocated disk space for images, containers and volumes in three separate passes over
 * the same container snapshots. Each pass counts its items, sums their bytes and adds the bytes of
 * those not in use to the reclaimable part. The snapshots decide what is in use; the sizes are
 * read from the directories under the app root at the time of the call.
 */
#include "apiserver/DiskUsage.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "ContainerResource/Bundle.h"
#include "Services/ContainerImagesService/Client/WorkAreas.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelOS/OwnedDirectory.h"
#include "apiserver/ResourceStores.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerAPIClient::ResourceUsage;
using ContainerResource::RuntimeStatus;

namespace {

// st_blocks counts units of 512 bytes whatever the filesystem's block size, so 8 blocks are 4096
// bytes, and a sparse file counts for what it occupies, not its length. A file that cannot be read
// counts as 0.
std::uint64_t allocatedBytes(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Every file at or below the path, hidden ones included: an interrupted
// download leaves its bytes in a hidden file.
std::uint64_t allocatedBytesBelow(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(path, error))) return allocatedBytes(path);
  std::uint64_t bytes = 0;
  // An error ends the walk and the sum so far is returned. An entry that vanishes before its lstat
  // is skipped, and directories' own blocks are left out.
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
      bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
  }
  return bytes;
}

// A blob and, when the blob is a manifest that was unpacked, its snapshot.
std::uint64_t contentBytes(const fs::path& appRoot, const std::string& hex) {
  std::uint64_t bytes = allocatedBytes(appRoot / "content" / "blobs" / "sha256" / hex);
  const fs::path snapshot = appRoot / "snapshots" / hex;
  std::error_code error;
  if (fs::is_directory(snapshot, error)) bytes += ContainerResource::allocatedSize(snapshot);
  return bytes;
}

ResourceUsage imageUsage(const fs::path& appRoot,
                         const std::vector<ContainerResource::ContainerSnapshot>& containers) {
  std::set<std::string> usedReferences;
  std::set<std::string> usedDigests;
  for (const auto& container : containers) {
    usedReferences.insert(container.configuration.image.reference());
    usedDigests.insert(container.configuration.image.digest());
  }
  ResourceUsage usage;
  std::set<std::string> all, active;
  Vantrel::ImageStore store(appRoot);
  for (const auto& image : store.list()) {
    // Either match is enough: an image whose reference now points to another digest still counts
    // as used, and so does another reference to a digest in use.
    const bool inUse = usedReferences.contains(image.reference()) || usedDigests.contains(image.digest());
    ++usage.total;
    if (inUse) ++usage.active;
    // Sets keep shared content from counting twice. If a used and an unused image share a 50 MB
    // blob, it adds 50 MB to the size and nothing to reclaimable.
    for (const auto& hex : image.referencedDigests()) {
      all.insert(hex);
      if (inUse) active.insert(hex);
    }
  }
  for (const auto& hex : all) {
    const std::uint64_t bytes = contentBytes(appRoot, hex);
    usage.sizeInBytes += bytes;
    if (!active.contains(hex)) usage.reclaimable += bytes;
  }
  // What interrupted pulls, unpacks and loads left takes space too, and all
  // of it can go.
  for (const auto& area : ContainerImagesServiceClient::workAreas(appRoot)) {
    // These entries add bytes but not to the total, which counts images.
    for (const auto& entry : VantrelOS::OwnedDirectory::abandonedEntries(area)) {
      const std::uint64_t bytes = allocatedBytesBelow(entry);
      usage.sizeInBytes += bytes;
      usage.reclaimable += bytes;
    }
  }
  return usage;
}

ResourceUsage containerUsage(const fs::path& appRoot,
                             const std::vector<ContainerResource::ContainerSnapshot>& containers) {
  ResourceUsage usage;
  for (const auto& container : containers) {
    const std::uint64_t bytes =
        ContainerResource::allocatedSize(ResourceStores::containersPath(appRoot) / container.id());
    ++usage.total;
    usage.sizeInBytes += bytes;
    // The status decides here, so a stopped container's whole directory is reclaimable.
    if (container.status == RuntimeStatus::running)
      ++usage.active;
    else
      usage.reclaimable += bytes;
  }
  return usage;
}

ResourceUsage volumeUsage(const fs::path& appRoot,
                          const std::vector<ContainerResource::ContainerSnapshot>& containers,
                          const std::vector<ContainerResource::VolumeConfiguration>& volumes) {
  // The containers' status is not looked at: a volume that a stopped container mounts is still in
  // use and not reclaimable.
  std::set<std::string> mounted;
  for (const auto& container : containers)
    for (const auto& mount : container.configuration.mounts)
      if (auto name = mount.volumeName()) mounted.insert(*name);
  ResourceUsage usage;
  for (const auto& volume : volumes) {
    const std::uint64_t bytes =
        ContainerResource::allocatedSize(ResourceStores::volumesPath(appRoot) / volume.name);
    ++usage.total;
    usage.sizeInBytes += bytes;
    if (mounted.contains(volume.name))
      ++usage.active;
    else
      usage.reclaimable += bytes;
  }
  return usage;
}

}  // namespace

ContainerAPIClient::DiskUsageStats diskUsage(
    const fs::path& appRoot, const std::vector<ContainerResource::ContainerSnapshot>& containers,
    const std::vector<ContainerResource::VolumeConfiguration>& volumes) {
  return {imageUsage(appRoot, containers), containerUsage(appRoot, containers),
          volumeUsage(appRoot, containers, volumes)};
}

}  // namespace apiserver
