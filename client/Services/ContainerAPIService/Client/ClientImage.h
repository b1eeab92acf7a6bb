// One image of the images service (its description and the content store
// its blobs are read through) with the operations on it, and the service's
// image operations. Every exchange opens a connection of its own; nothing is
// cached or retried. The rules that turn a user's reference into the stored
// (normalised) form and a stored one into its display form live here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/ImageDescription.h"
#include "ContainerResource/ImageResource.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/Platform.h"

namespace ContainerAPIClient {

class ClientImage;

struct ImageLoadResult {
  std::vector<ClientImage> images;
  // Archive members the service did not load.
  std::vector<std::string> rejectedMembers;
};

class ClientImage {
 public:
  using ProgressHandler = TerminalProgress::ProgressHandler;

  struct FoundImages {
    std::vector<ClientImage> images;
    // The names that were not found (or did not parse).
    std::vector<std::string> error;
  };

  struct DiskUsage {
    std::int64_t totalCount = 0;
    std::int64_t activeCount = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t reclaimableSize = 0;
  };

  // Reads its blobs through the images service.
  explicit ClientImage(ContainerResource::ImageDescription description);

  const ContainerResource::ImageDescription& description() const { return description_; }
  const std::string& reference() const { return description_.reference(); }
  const VantrelOCI::Descriptor& descriptor() const { return description_.descriptor(); }
  const std::string& digest() const { return description_.digest(); }

  // ---- the images service's operations

  // One image per stored reference, in the service's order.
  static std::vector<ClientImage> list();
  // By the "com.veduv.vantrel.image.name" annotation first, then by stored
  // reference (as given or normalised); notFound "image with reference <as given>".
  static ClientImage get(const std::string& reference,
                         const ContainerPersistence::ContainerSystemConfig& config);
  // One listing for all names; a name that is not found is reported, not thrown.
  static FoundImages get(const std::vector<std::string>& names,
                         const ContainerPersistence::ContainerSystemConfig& config);
  // Pulls the image under its normalised reference. A download limit below 1
  // is refused before anything is sent. With a progress handler the service's
  // progress reaches it until this returns.
  static ClientImage pull(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform,
                          RequestScheme scheme, const ContainerPersistence::ContainerSystemConfig& config,
                          const ProgressHandler& progressUpdate = {}, int maxConcurrentDownloads = 3);
  // The local image when it is there (and has the platform's configuration),
  // else pulled as pull() does.
  static ClientImage fetch(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform,
                           RequestScheme scheme, const ContainerPersistence::ContainerSystemConfig& config,
                           const ProgressHandler& progressUpdate = {}, int maxConcurrentDownloads = 3);
  // The reference is sent as given. `delete` is a keyword, hence the name.
  static void delete_(const std::string& reference, bool garbageCollect);
  // Writes the images into an OCI archive at `out`; nothing is sent when a
  // name is not found.
  static void save(const std::vector<std::string>& references, const std::string& out,
                   const std::optional<VantrelOCI::Platform>& platform,
                   const ContainerPersistence::ContainerSystemConfig& config);
  static ImageLoadResult load(const std::string& from, bool force);
  // The removed digests and the bytes freed.
  static std::pair<std::vector<std::string>, std::uint64_t> cleanUpOrphanedBlobs();
  static DiskUsage calculateDiskUsage(const std::set<std::string>& activeReferences);

  static std::string normalizeReference(const std::string& reference,
                                        const ContainerPersistence::ContainerSystemConfig& config);
  static std::string denormalizeReference(const std::string& reference,
                                          const ContainerPersistence::ContainerSystemConfig& config);
  // The first platform's manifest, configuration and layers (attestations
  // left out); 0 when no platform manifest can be read.
  static std::int64_t getFullImageSize(const ClientImage& image);

  // ---- this image

  VantrelOCI::Index index() const;
  // unsupported "platform <os/arch>" when the index has no such entry.
  VantrelOCI::Manifest manifest(const VantrelOCI::Platform& platform) const;
  VantrelOCI::Image config(const VantrelOCI::Platform& platform) const;
  // The image's own descriptor, or the first manifest's of an indirect index.
  VantrelOCI::Descriptor resolved() const;
  void push(const std::optional<VantrelOCI::Platform>& platform, RequestScheme scheme,
            const ContainerPersistence::ContainerSystemConfig& config,
            const ProgressHandler& progressUpdate = {}) const;
  // The new reference is sent as given.
  ClientImage tag(const std::string& newReference) const;
  void unpack(const std::optional<VantrelOCI::Platform>& platform,
              const ProgressHandler& progressUpdate = {}) const;
  void deleteSnapshot(const std::optional<VantrelOCI::Platform>& platform) const;
  ContainerResource::Filesystem getSnapshot(const VantrelOCI::Platform& platform) const;
  // Unpacks first when the service has no snapshot (notFound).
  ContainerResource::Filesystem getCreateSnapshot(const VantrelOCI::Platform& platform,
                                                  const ProgressHandler& progressUpdate = {}) const;
  // The image as the shared record (ClientImageResource.cpp).
  ContainerResource::ImageResource toImageResource(
      const ContainerPersistence::ContainerSystemConfig& config) const;

 private:
  ContainerResource::ImageDescription description_;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
};

}  // namespace ContainerAPIClient
