// The local image store: blobs in a content store and, in "state.json" under
// the store's root, which root descriptor each image reference names. Pulls
// and loads bring blobs in through an ingest session that is completed (its
// blobs verified and moved into the store) and recorded under the store
// lock, so a process killed at any moment leaves the previous state readable
// and never a partly written blob under a digest. References are keys
// exactly as callers pass them; nothing normalises them.
//
// Operations may be called from any thread. Registry traffic runs outside the
// store lock; index changes, blob commits and clean-ups run under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Vantrel/Image/Image.h"
#include "VantrelExtras/AsyncLock.h"
#include "VantrelExtras/ProgressEvent.h"
#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOCI/Client/ContentClient.h"
#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOCI/Platform.h"

namespace VantrelOCI {
class Reference;
}

namespace Vantrel {

class InitImage;
class PullObserver;

class ImageStore {
 public:
  class ReferenceManager;
  class ImportOperation;
  class ExportOperation;

  using PlatformMatcher = std::function<bool(const VantrelOCI::Platform&)>;
  using ProgressHandler = VantrelExtras::ProgressHandler;

  struct CleanUpResult {
    // The 64-hex names of the removed blobs.
    std::vector<std::string> deleted;
    std::uint64_t freed = 0;
  };

  // Creates the root (with missing parents) and, unless one is given, a
  // content store in its "content" directory.
  explicit ImageStore(std::filesystem::path path,
                      std::shared_ptr<VantrelOCI::ContentStore> contentStore = nullptr);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // The process-wide store at $XDG_DATA_HOME (default ~/.local/share)
  // followed by "com.veduv.vantrel", made on first use; a failure stops the
  // process.
  static ImageStore& defaultStore();

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<VantrelOCI::ContentStore>& contentStore() const { return contentStore_; }

  // The recorded image; with `pull`, a reference that is not recorded is
  // pulled (every platform, no authentication, 3 downloads at a time).
  Image get(const std::string& reference, bool pull = false);
  // Fetches the image from its registry and records it, replacing an entry
  // of the same reference. A download limit below 1 is refused. A stop
  // request ends it with VantrelExtras::CancellationError, its ingest
  // session cancelled and nothing recorded. An observer follows the
  // manifests and blobs as they arrive.
  Image pull(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform = std::nullopt,
             bool insecure = false, std::shared_ptr<const VantrelOCI::Authentication> auth = nullptr,
             const ProgressHandler& progress = {}, int maxConcurrentDownloads = 3, std::stop_token stop = {},
             std::shared_ptr<PullObserver> observer = nullptr);
  // Uploads a recorded image (an index or manifest list) to its registry.
  void push(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform = std::nullopt,
            bool insecure = false, std::shared_ptr<const VantrelOCI::Authentication> auth = nullptr,
            const ProgressHandler& progress = {});
  // Uploads several images to one registry, at most `maxConcurrentUploads`
  // at a time; a failure does not stop the others, and all failures are
  // reported together. An upload limit below 1 is refused.
  void push(const std::vector<std::string>& references, const std::optional<VantrelOCI::Platform>& platform,
            bool insecure, std::shared_ptr<const VantrelOCI::Authentication> auth, int maxConcurrentUploads,
            const ProgressHandler& progress = {});

  std::vector<Image> list();
  // Records the description; nothing checks that its blobs are stored.
  Image create(const Image::Description& description);
  // Forgets the reference (no error when it is not recorded) and, with
  // `performCleanup`, removes the blobs no recorded image references.
  void deleteReference(const std::string& reference, bool performCleanup);
  // Records `newReference` for the image recorded under `existing`.
  Image tag(const std::string& existing, const std::string& newReference);
  CleanUpResult cleanUpOrphanedBlobs();
  // Bytes of the blob files under "content/blobs/sha256" that no recorded image references.
  std::uint64_t calculateOrphanedBlobsSize();

  // Writes the images, with all their blobs, into an OCI image layout at
  // `out`; with a platform only its manifests (OCILayout.cpp).
  void save(const std::vector<std::string>& references, const std::filesystem::path& out,
            const std::optional<VantrelOCI::Platform>& platform = std::nullopt);
  // Records every image of the layout at `from` under the name its index
  // entry carries.
  std::vector<Image> load(const std::filesystem::path& from, const ProgressHandler& progress = {});

  // The init image recorded under the reference, pulled when it is missing (InitImage.cpp).
  InitImage getInitImage(const std::string& reference,
                         std::shared_ptr<const VantrelOCI::Authentication> auth = nullptr,
                         const ProgressHandler& progress = {});

  static std::filesystem::path defaultRoot();

 private:
  Image pullSequence(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform,
                     bool insecure, std::shared_ptr<const VantrelOCI::Authentication> auth,
                     const ProgressHandler& progress, int maxConcurrentDownloads, std::stop_token stop,
                     std::shared_ptr<PullObserver> observer);
  void pushSingle(const std::string& reference, const std::shared_ptr<VantrelOCI::ContentClient>& client,
                  const PlatformMatcher& matcher, const ProgressHandler& progress);
  Image record(const Image::Description& description, VantrelExtras::AsyncLock::Context);
  std::vector<std::string> referencedByRecordedImages(VantrelExtras::AsyncLock::Context);
  CleanUpResult cleanUpOrphanedBlobs(VantrelExtras::AsyncLock::Context context);
  std::uint64_t calculateOrphanedBlobsSize(VantrelExtras::AsyncLock::Context context);

  std::filesystem::path path_;
  std::unique_ptr<ReferenceManager> referenceManager_;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  VantrelExtras::AsyncLock lock_;
};

// Limits of concurrent transfers must be at least 1: VantrelError
// invalidArgument "<what> must be at least 1, got <value>" otherwise.
void requirePositiveLimit(const std::string& what, int value);

// The tag of the parsed reference, else its digest; VantrelError
// invalidArgument "invalid tag/digest for image reference <reference>" when
// it has neither.
std::string tagOrDigest(const VantrelOCI::Reference& parsed, const std::string& reference);

}  // namespace Vantrel
