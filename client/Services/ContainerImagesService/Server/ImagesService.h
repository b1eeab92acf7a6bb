// The server half of the image routes: one operation per request over the
// image store, the content store and the snapshot store. On top of them it
// adds the registry credentials of pulls and pushes, the translation of the
// stores' progress into terminal progress events, the tar archive around
// saved and loaded OCI layouts, the disk-usage figures, and an
// "ImagesService: enter"/"exit" debug line around every operation. It keeps
// no state of its own; operations may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/ImageDescription.h"
#include "Services/ContainerImagesService/Server/OperationLog.h"
#include "Services/ContainerImagesService/Server/SnapshotStore.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOCI/Platform.h"

namespace ContainerImagesService {

class ImagesService {
 public:
  using ProgressHandler = TerminalProgress::ProgressHandler;
  // A registry operation run with the credentials found for its host, or none.
  using AuthenticatedBody = std::function<void(std::shared_ptr<const VantrelOCI::Authentication>)>;

  struct CleanUpResult {
    std::vector<std::string> deleted;
    std::uint64_t freed = 0;
  };
  struct DiskUsage {
    std::int64_t totalCount = 0;
    std::int64_t activeCount = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t reclaimableSize = 0;
  };
  struct LoadResult {
    std::vector<ContainerResource::ImageDescription> images;
    // Archive members extraction refused (let through by force).
    std::vector<std::string> rejectedMembers;
  };

  ImagesService(std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                std::shared_ptr<Vantrel::ImageStore> imageStore, std::shared_ptr<SnapshotStore> snapshotStore,
                ContainerLog::Logger log);

  std::vector<ContainerResource::ImageDescription> list();
  // Pulls and unpacks end with VantrelExtras::CancellationError on a stop
  // request, leaving nothing of their work behind.
  ContainerResource::ImageDescription pull(const std::string& reference,
                                           const std::optional<VantrelOCI::Platform>& platform, bool insecure,
                                           const ProgressHandler& progressUpdate, int maxConcurrentDownloads,
                                           std::stop_token stop = {});
  void push(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform, bool insecure,
            const ProgressHandler& progressUpdate);
  ContainerResource::ImageDescription tag(const std::string& old, const std::string& newReference);
  // The image's snapshots stay until deleted or cleaned up.
  void delete_(const std::string& reference, bool garbageCollect);
  // Writes the images as an OCI layout in a pax tar archive at `out`.
  void save(const std::vector<std::string>& references, const std::filesystem::path& out,
            const std::optional<VantrelOCI::Platform>& platform);
  // invalidArgument "cannot load tar image with rejected paths: [...]" when
  // extraction refused members and `force` is not set; nothing is imported then.
  LoadResult load(const std::filesystem::path& from, bool force);
  // Snapshots of images no longer stored, then blobs no image references.
  CleanUpResult cleanUpOrphanedBlobs();
  DiskUsage calculateDiskUsage(const std::set<std::string>& activeReferences);
  void unpack(const ContainerResource::ImageDescription& description,
              const std::optional<VantrelOCI::Platform>& platform, const ProgressHandler& progressUpdate,
              std::stop_token stop = {});
  void deleteImageSnapshot(const ContainerResource::ImageDescription& description,
                           const std::optional<VantrelOCI::Platform>& platform);
  ContainerResource::Filesystem getImageSnapshot(const ContainerResource::ImageDescription& description,
                                                 const VantrelOCI::Platform& platform);

  // Runs the body with the credentials for the reference's registry: those
  // of the environment when CONTAINER_REGISTRY_HOST names its domain, else
  // the keychain login stored under registryLoginHost() of the domain, else
  // none (also when no keychain can be reached, which goes to `log` at debug
  // level). A 401 or 403 answer to a request made without credentials says so.
  static void withAuthentication(const std::string& reference, const AuthenticatedBody& body,
                                 ServiceLog* log = nullptr);
  // CONTAINER_REGISTRY_USER and CONTAINER_REGISTRY_TOKEN, when
  // CONTAINER_REGISTRY_HOST equals the host exactly; never throws.
  static std::shared_ptr<VantrelOCI::Authentication> authenticationFromEnv(const std::string& host);

 private:
  // The stored image of the description; invalidState when the stored
  // descriptor differs from the description's.
  Vantrel::Image get(const ContainerResource::ImageDescription& description);
  static std::uint64_t contentDiskSize(VantrelOCI::Content& content);

  ServiceLog log_;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  std::shared_ptr<Vantrel::ImageStore> imageStore_;
  std::shared_ptr<SnapshotStore> snapshotStore_;
};

}  // namespace ContainerImagesService
