// Saving stored images into an OCI image layout directory and loading the
// images of one into the store.
#include <filesystem>

#include "Vantrel/Image/ImageStore/ExportOperation.h"
#include "Vantrel/Image/ImageStore/ImportOperation.h"
#include "Vantrel/Image/ImageStore/ReferenceManager.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Reference.h"

namespace Vantrel {

using VantrelExtras::AsyncLock;
using VantrelOCI::Descriptor;
using VantrelOCI::LocalOCILayoutClient;

namespace {

// Limit on concurrent fetches within one image. load imports images one after another, so it is
// also the limit for the whole load.
constexpr int layoutDownloads = 3;

}  // namespace

// Works in two passes, first looking up and checking the images, then exporting their content. The
// layout's own structure is written last, from the descriptors that the exports returned.
void ImageStore::save(const std::vector<std::string>& references, const std::filesystem::path& out,
                      const std::optional<VantrelOCI::Platform>& platform) {
  const PlatformMatcher matcher = VantrelOCI::createPlatformMatcher(platform);
  // Every image is checked before anything is written.
  std::vector<Image> images;
  for (const auto& reference : references) {
    Image image = get(reference, false);
    // The descriptor of each image becomes an entry to export as an index, so any other root type
    // ends the call here.
    if (!readsAsIndex(image.mediaType()))
      throw VantrelError(
          VantrelError::Code::internalError,
          "cannot save image " + image.reference() + " with Index media type " + image.mediaType());
    images.push_back(std::move(image));
  }

  const auto layout = std::make_shared<LocalOCILayoutClient>(out);
  std::vector<Descriptor> manifests;
  for (const auto& image : images) {
    const auto parsed = VantrelOCI::Reference::parse(image.reference());
    const std::string tag = tagOrDigest(*parsed, image.reference());
    const ExportOperation operation(parsed->path(), tag, contentStore_, layout, {});
    Descriptor exported = operation.exportImage(image.descriptor(), matcher);
    // Stores the full reference on the entry; load reads it back from there to name the image.
    LocalOCILayoutClient::setImageReferenceAnnotation(exported, image.reference());
    manifests.push_back(std::move(exported));
  }
  LocalOCILayoutClient::createOCILayoutStructure(out, manifests);
}

// Imports all images into one ingest session and records them together, so a failure during any
// import leaves none of them recorded.
std::vector<Image> ImageStore::load(const std::filesystem::path& from, const ProgressHandler& progress) {
  // Before the layout's client makes its directories, which a link could send elsewhere.
  LocalOCILayoutClient::refuseLinksLeaving(from);
  const auto layout = std::make_shared<LocalOCILayoutClient>(from);
  const VantrelOCI::Index index = LocalOCILayoutClient::loadIndexFromOCILayout(from);
  const PlatformMatcher everyPlatform = VantrelOCI::createPlatformMatcher(std::nullopt);

  // Opened outside the try block: if this throws, there is no session to cancel.
  const auto session = contentStore_->newIngestSession();
  try {
    std::vector<Image::Description> loaded;
    for (const auto& entry : index.manifests) {
      const std::string name = LocalOCILayoutClient::getImageReferencefromDescriptor(entry);
      const auto parsed = VantrelOCI::Reference::parse(name);
      const ImportOperation operation(parsed->path(), contentStore_, layout, session.ingestDir, progress,
                                      layoutDownloads);
      // Only collected for now, since the blobs it refers to are still in the ingest directory.
      loaded.push_back({name, operation.import(entry, everyPlatform)});
    }
    // The commit and the records share one hold of the lock, so no other holder sees the blobs
    // without their references. The commit comes first so that a recorded reference points at
    // content already in the store.
    auto images = lock_.withLock([&](AsyncLock::Context context) {
      contentStore_->completeIngestSession(session.id);
      std::vector<Image> recorded;
      for (const auto& description : loaded) recorded.push_back(record(description, context));
      return recorded;
    });
    // A layout whose index lists no images is reported as an error, not as an empty result.
    if (images.empty()) throw VantrelError(VantrelError::Code::internalError, "failed to import image");
    return images;
  } catch (...) {
    try {
      contentStore_->cancelIngestSession(session.id);
    } catch (const std::exception&) {
      // The load's own failure is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the exception that stopped the load.
    throw;
  }
}

}  // namespace Vantrel
