/*
 * Carries out the image operations by combining the image store, the content store and the
 * snapshot store. Operations on a described image first go through the private get(), which
 * refuses a description the store no longer agrees with, and only then reach the snapshots. A pull
 * runs inside withAuthentication and feeds an unpack that works while layers arrive; its outcome
 * is settled after the image is stored. Saving and loading pass through a scratch directory that
 * lasts as long as the call. Failures leave as exceptions, except those of a pull's early unpack,
 * which are only logged.
 */
#include "Services/ContainerImagesService/Server/ImagesService.h"

#include <sys/stat.h>

#include <map>

#include "Services/ContainerAPIService/Client/VantrelProgressAdapter.h"
#include "Services/ContainerImagesService/Client/WorkAreas.h"
#include "Services/ContainerImagesService/Server/UnpackWhileDownloading.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOS/OwnedDirectory.h"

namespace ContainerImagesService {

namespace fs = std::filesystem;
using ContainerLog::LogLevel;
using ContainerLog::Metadata;
using ContainerResource::ImageDescription;
using VantrelOCI::Platform;

namespace {

// Keeps the reference together with the descriptor, because get() later compares both with what is
// stored when a client sends the description back.
ImageDescription describe(const Vantrel::Image& image) {
  return ImageDescription(image.reference(), image.descriptor());
}

std::vector<ImageDescription> describe(const std::vector<Vantrel::Image>& images) {
  std::vector<ImageDescription> descriptions;
  for (const auto& image : images) descriptions.push_back(describe(image));
  return descriptions;
}

// For log lines only: an absent platform is written as "nil", so the field is present either way.
std::string platformText(const std::optional<Platform>& platform) {
  return platform ? platform->description() : "nil";
}

// What the enter and exit lines of a pull or push both carry.
Metadata registryMetadata(const std::string& func, const std::string& reference,
                          const std::optional<Platform>& platform) {
  return Metadata{{"func", func}, {"ref", reference}, {"platform", platformText(platform)}};
}

// Shared by the log lines and the mismatch error of get(), so the two can be compared as text.
std::string descriptorText(const VantrelOCI::Descriptor& descriptor) {
  return "Descriptor(" + JSONCoding::encode(descriptor) + ")";
}

std::string descriptionText(const ImageDescription& description) {
  return "ImageDescription(reference: " + description.reference() +
         ", descriptor: " + descriptorText(description.descriptor()) + ")";
}

// An empty std::function counts as no handler: it is passed to the adapter as nullopt, and a
// missing adapter comes back as an empty handler.
VantrelExtras::ProgressHandler runtimeProgress(const TerminalProgress::ProgressHandler& handler) {
  auto adapted =
      ContainerAPIClient::VantrelProgressAdapter::handler(handler ? std::optional(handler) : std::nullopt);
  if (!adapted) return {};
  return *adapted;
}

// A new private directory in the store's scratch area, removed with
// everything in it when the value goes, and by the next start of the
// service when the service is killed first.
VantrelOS::OwnedDirectory scratchDirectory(const fs::path& storeRoot) {
  // The random name keeps operations running at the same time out of each other's directories.
  return VantrelOS::OwnedDirectory(ContainerImagesServiceClient::scratchArea(storeRoot),
                                   VantrelExtras::randomUUIDText());
}

}  // namespace

ImagesService::ImagesService(std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                             std::shared_ptr<Vantrel::ImageStore> imageStore,
                             std::shared_ptr<SnapshotStore> snapshotStore, ContainerLog::Logger log)
    : log_(std::move(log), "ImagesService"),
      contentStore_(std::move(contentStore)),
      imageStore_(std::move(imageStore)),
      snapshotStore_(std::move(snapshotStore)) {}

std::vector<ImageDescription> ImagesService::list() {
  // The result must be kept in a named variable: a temporary would be destroyed at the end of this
  // statement, before the store is asked, and the bracket would no longer span the operation.
  auto bracket = log_.operation(LogLevel::debug, [] { return Metadata{{"func", "list()"}}; });
  return describe(imageStore_->list());
}

ImageDescription ImagesService::pull(const std::string& reference, const std::optional<Platform>& platform,
                                     bool insecure, const ProgressHandler& progressUpdate,
                                     int maxConcurrentDownloads, std::stop_token stop) {
  const std::string func = "pull(reference:platform:insecure:progressUpdate:maxConcurrentDownloads:)";
  auto bracket = log_.operation(
      LogLevel::debug,
      [&] {
        auto metadata = registryMetadata(func, reference, platform);
        // Only the first set of fields carries the insecure flag and the download limit; the
        // second repeats just the shared ones.
        metadata.emplace("insecure", insecure ? "true" : "false");
        metadata.emplace("maxConcurrentDownloads", std::to_string(maxConcurrentDownloads));
        return metadata;
      },
      [&] { return registryMetadata(func, reference, platform); });
  // The unpack that usually follows a pull is done while the layers download.
  auto unpack = std::make_shared<UnpackWhileDownloading>(snapshotStore_, contentStore_, reference, platform);
  // Filled by the callback below, which returns nothing itself; it stays empty until the store's
  // pull has returned an image.
  std::optional<Vantrel::Image> image;
  try {
    withAuthentication(
        reference,
        [&](std::shared_ptr<const VantrelOCI::Authentication> auth) {
          // The same unpack object goes to the store and stays held here, since it has to be
          // either abandoned or finished once the download is over.
          image = imageStore_->pull(reference, platform, insecure, std::move(auth),
                                    runtimeProgress(progressUpdate), maxConcurrentDownloads, stop, unpack);
        },
        &log_);
  } catch (...) {
    // Reached by each exception from the block above, whether from the credential lookup, the
    // download or a stop request. The unpack is given up first, then the original exception goes
    // on unchanged.
    unpack->abandon();
    throw;
  }
  if (!image) throw VantrelError(VantrelError::Code::internalError, "failed to pull image " + reference);
  std::vector<std::string> notPublished;
  try {
    // Runs only once the image is stored. A failure here must not fail the pull, so an exception
    // is turned into one more reason in the list: if finish() throws, one debug line is written
    // and the caller still gets the image.
    notPublished = unpack->finish(*image);
  } catch (...) {
    notPublished.push_back(describeError(std::current_exception()));
  }
  // The image is pulled all the same; an unpack request does what is left.
  for (const auto& reason : notPublished)
    log_.write(LogLevel::debug, "snapshot unpacked during the pull not kept",
               Metadata{{"ref", reference}, {"reason", reason}});
  return describe(*image);
}

void ImagesService::push(const std::string& reference, const std::optional<Platform>& platform, bool insecure,
                         const ProgressHandler& progressUpdate) {
  const std::string func = "push(reference:platform:insecure:progressUpdate:)";
  auto bracket = log_.operation(
      LogLevel::debug,
      [&] {
        auto metadata = registryMetadata(func, reference, platform);
        metadata.emplace("insecure", insecure ? "true" : "false");
        return metadata;
      },
      [&] { return registryMetadata(func, reference, platform); });
  withAuthentication(
      reference,
      [&](std::shared_ptr<const VantrelOCI::Authentication> auth) {
        // Push takes no stop token, so unlike a pull it can't be told through this call to end
        // early.
        imageStore_->push(reference, platform, insecure, std::move(auth), runtimeProgress(progressUpdate));
      },
      &log_);
}

ImageDescription ImagesService::tag(const std::string& old, const std::string& newReference) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "tag(old:new:)"}, {"old", old}, {"new", newReference}};
  });
  // The returned description carries the reference and descriptor of the image the store gives
  // back, not the arguments.
  return describe(imageStore_->tag(old, newReference));
}

void ImagesService::delete_(const std::string& reference, bool garbageCollect) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "delete(reference:garbageCollect:)"}, {"ref", reference}};
  });
  imageStore_->deleteReference(reference, garbageCollect);
}

void ImagesService::save(const std::vector<std::string>& references, const fs::path& out,
                         const std::optional<Platform>& platform) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "save(references:out:platform:)"}, {"references", listText(references)}};
  });
  // Declared before the writer, so it is destroyed after it: the layout is still there for as long
  // as the writer exists. It is removed on return and on an exception alike.
  const auto layout = scratchDirectory(imageStore_->path());
  // The layout is completed before the output is opened, so a save that fails in the store, for
  // example on an unknown reference, never gets as far as touching `out`.
  imageStore_->save(references, layout.path(), platform);
  VantrelArchive::ArchiveWriter writer(
      VantrelArchive::ArchiveWriterConfiguration{VantrelArchive::Format::pax,
                                                 VantrelArchive::Filter::none,
                                                 {},
                                                 VantrelArchive::ArchiveWriterConfiguration::defaultLocales});
  writer.open(out);
  writer.archiveDirectory(layout.path());
  // Has to come after the last entry. When archiving the directory throws, this step is skipped
  // and the exception reaches the caller.
  writer.finishEncoding();
}

ImagesService::LoadResult ImagesService::load(const fs::path& from, bool force) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "load(from:force:)"}, {"archivePath", from.string()}};
  });
  // Input that is no OCI archive is said to be that, in the user's terms:
  // the archive library's codes and the store's path in our scratch
  // directory would tell the user nothing.
  const auto notAnOCIArchive = [](const std::string& why) {
    return VantrelError(VantrelError::Code::invalidArgument, "the input is not an OCI archive: " + why);
  };
  // An optional lets the constructor run alone inside the try block while the reader stays usable
  // for the extraction further down.
  std::optional<VantrelArchive::ArchiveReader> reader;
  try {
    // Opened before the scratch directory is made, so input that is refused here creates nothing
    // in the store. Exceptions other than ArchiveError pass through untranslated.
    reader.emplace(from);
  } catch (const VantrelArchive::ArchiveError&) {
    throw notAnOCIArchive("it is not a tar archive");
  }
  const auto layout = scratchDirectory(imageStore_->path());
  std::vector<std::string> rejected;
  try {
    // Refused members come back as a list, while an unreadable archive throws. If the throw comes
    // after something was extracted, the directory isn't empty and the library's own error is
    // passed on, since the input was an archive that broke partway.
    rejected = reader->extractContents(layout.path());
  } catch (const VantrelArchive::ArchiveError&) {
    // An archive that gave nothing at all (empty, or unreadable from its start).
    if (!fs::is_empty(layout.path())) throw;
    throw notAnOCIArchive("it holds no oci-layout file");
  }
  // Has to stand before the store's load, so that nothing is imported from a refused archive. With
  // one refused member, a call without force throws and names it; with force the load goes on and
  // the member is reported in the result.
  if (!rejected.empty() && !force)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "cannot load tar image with rejected paths: " + listText(rejected));
  // With an error code, exists() returns false instead of throwing, so a path that can't be
  // examined is reported like a missing file.
  std::error_code error;
  if (!fs::exists(layout.path() / "oci-layout", error)) throw notAnOCIArchive("it holds no oci-layout file");
  // Members of a braced list are initialized left to right, so the import is done before the list
  // is moved. The scratch directory goes when this function returns, so the store can't depend on
  // those files afterwards.
  return {describe(imageStore_->load(layout.path())), std::move(rejected)};
}

ImagesService::CleanUpResult ImagesService::cleanUpOrphanedBlobs() {
  auto bracket = log_.operation(LogLevel::debug, [] { return Metadata{{"func", "cleanUpOrphanedBlobs()"}}; });
  // Snapshots are judged against the images stored at this moment. If this step throws, the blob
  // cleanup doesn't start.
  const std::uint64_t snapshotsFreed = snapshotStore_->clean(imageStore_->list());
  auto blobs = imageStore_->cleanUpOrphanedBlobs();
  // Only blobs are listed as deleted, but the size covers both: 200 bytes of blobs and 300 of
  // snapshots give 500.
  return {std::move(blobs.deleted), blobs.freed + snapshotsFreed};
}

// Sums the distinct blobs and snapshots of the active images and takes that from the total
// allocated size. With 1000 bytes in the stores, of which active images use 400 in blobs and 100
// in snapshots, 500 are reclaimable. Content shared between an active and an inactive image counts
// as active.
ImagesService::DiskUsage ImagesService::calculateDiskUsage(const std::set<std::string>& activeReferences) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "calculateDiskUsage(activeReferences:)"},
                    {"references", listText({activeReferences.begin(), activeReferences.end()})}};
  });
  const auto images = imageStore_->list();
  std::set<std::string> seenImages;
  std::map<std::string, std::uint64_t> blobSizes;
  std::map<std::string, std::uint64_t> snapshotSizes;
  std::int64_t activeCount = 0;
  for (const auto& image : images) {
    // The loop runs over stored images, so an active reference that names no stored image changes
    // no figure.
    if (!activeReferences.contains(image.reference())) continue;
    ++activeCount;
    // Counted above before this check on purpose: two active references to one digest give an
    // active count of 2, but their content is measured once.
    if (!seenImages.insert(VantrelOCI::validatedDigestEncoding(image.digest())).second) continue;
    for (const auto& digest : image.referencedDigests()) {
      // Images often share layers; the map keyed by digest counts a shared one once and saves
      // asking the store again.
      if (blobSizes.contains(digest)) continue;
      auto content = contentStore_->get(digest);
      // A referenced digest the content store doesn't hold is skipped, as it takes up no space in
      // the total either.
      if (content) blobSizes[digest] = contentDiskSize(*content);
    }
    // Assigned by key, not added, so a snapshot shared by several images also counts once.
    for (const auto& [digest, size] : snapshotStore_->getSnapshotSizes(image)) snapshotSizes[digest] = size;
  }
  // Read after the active sizes, while other operations may be changing the stores. A deletion in
  // between can leave the total below the active sum.
  const std::uint64_t totalSize = contentStore_->totalAllocatedSize() + snapshotStore_->totalAllocatedSize();
  std::uint64_t activeSize = 0;
  for (const auto& [digest, size] : blobSizes) activeSize += size;
  for (const auto& [digest, size] : snapshotSizes) activeSize += size;
  // The sizes are unsigned, so a plain subtraction would wrap to a huge number: 600 active against
  // a total of 500 gives 0 instead.
  return {static_cast<std::int64_t>(images.size()), activeCount, totalSize,
          activeSize > totalSize ? 0 : totalSize - activeSize};
}

void ImagesService::unpack(const ImageDescription& description, const std::optional<Platform>& platform,
                           const ProgressHandler& progressUpdate, std::stop_token stop) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "unpack(description:platform:progressUpdate:)"},
                    {"description", descriptionText(description)},
                    {"platform", platformText(platform)}};
  });
  // get() throws before the snapshot store is called, so a stale description never causes an
  // unpack.
  snapshotStore_->unpack(get(description), platform, progressUpdate, stop);
}

void ImagesService::deleteImageSnapshot(const ImageDescription& description,
                                        const std::optional<Platform>& platform) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "deleteImageSnapshot(description:platform:)"},
                    {"description", descriptionText(description)},
                    {"platform", platformText(platform)}};
  });
  // Checked first as well, so that a reference since moved to another image doesn't lose that
  // image's snapshots to an old description.
  snapshotStore_->deleteSnapshots(get(description), platform);
}

ContainerResource::Filesystem ImagesService::getImageSnapshot(const ImageDescription& description,
                                                              const Platform& platform) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "getImageSnapshot(description:platform:)"},
                    {"description", descriptionText(description)},
                    {"platform", platform.description()}};
  });
  return snapshotStore_->get(get(description), platform);
}

// A reference can be moved between the time a client received its description and now. If "app:1"
// was described with descriptor A and now stands for B, the call ends with invalidState instead of
// working on B.
Vantrel::Image ImagesService::get(const ImageDescription& description) {
  Vantrel::Image image = imageStore_->get(description.reference(), false);
  if (image.descriptor() != description.descriptor())
    throw VantrelError(VantrelError::Code::invalidState, "descriptor mismatch: expected " +
                                                             descriptorText(description.descriptor()) +
                                                             ", got " + descriptorText(image.descriptor()));
  return image;
}

// Measures space taken on disk, not length. st_blocks counts units of 512 bytes whatever the file
// system's block size, so a 1-byte file holding 8 blocks counts as 4096. When stat fails, the
// content's own size stands in.
std::uint64_t ImagesService::contentDiskSize(VantrelOCI::Content& content) {
  struct stat status {};
  if (::stat(content.path().c_str(), &status) == 0) return static_cast<std::uint64_t>(status.st_blocks) * 512;
  return content.size();
}

}  // namespace ContainerImagesService
