/*
 * Fetches an image level by level: import downloads a set of descriptors in parallel, reads the
 * indexes and manifests among them to find the next set, and ends when a set names nothing
 * further. A blob comes from the content store if it is there and otherwise from the client,
 * streamed or whole according to its size, and lands in the ingest directory under its digest. A
 * root that is an index is returned as it stands, while a single manifest gets an index whose
 * platform is read from its configuration. Downloads of one level run at the same time on the same
 * object, so the progress handler and the observer must bear concurrent calls.
 */
#include "Vantrel/Image/ImageStore/ImportOperation.h"

#include <set>

#include "Vantrel/Image/ImageStore/ConcurrentTasks.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Content/LocalContent.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace Vantrel {

namespace fs = std::filesystem;
using VantrelExtras::ProgressEvent;
using VantrelOCI::Descriptor;
using VantrelOCI::Index;
using VantrelOCI::Manifest;

namespace {

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
}

// Keeps the first descriptor of each digest in the order given: digests A, B, A give A, B. Without
// this a layer listed twice would be downloaded twice at the same time and counted twice in the
// progress totals.
std::vector<Descriptor> uniqueByDigest(const std::vector<Descriptor>& descriptors) {
  std::set<std::string> seen;
  std::vector<Descriptor> unique;
  for (const auto& descriptor : descriptors)
    if (seen.insert(descriptor.digest).second) unique.push_back(descriptor);
  return unique;
}

// Used for the error text in createIndex; no platforms give "[]".
std::string platformListText(const std::vector<VantrelOCI::Platform>& platforms) {
  std::string text = "[";
  for (std::size_t i = 0; i < platforms.size(); ++i)
    text += (i ? ", " : "") + platformDump(platforms[i], "VantrelOCI.Platform");
  return text + "]";
}

std::string digestText(const VantrelOCI::SHA256Value& digest) {
  return VantrelOCI::ParsedDigest(digest).description();
}

}  // namespace

ImageStore::ImportOperation::ImportOperation(std::string name,
                                             std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                                             std::shared_ptr<VantrelOCI::ContentClient> client,
                                             fs::path ingestDir, ProgressHandler progress,
                                             int maxConcurrentDownloads,
                                             std::shared_ptr<PullObserver> observer)
    : client_(std::move(client)),
      ingestDir_(std::move(ingestDir)),
      contentStore_(std::move(contentStore)),
      progress_(std::move(progress)),
      name_(std::move(name)),
      maxConcurrentDownloads_(maxConcurrentDownloads),
      observer_(std::move(observer)) {
  // fetchAll casts this limit to an unsigned type, where a negative value would turn into a huge
  // number of downloads.
  requirePositiveLimit("maximum concurrent downloads", maxConcurrentDownloads);
}

// The handler may be empty, in which case progress is dropped.
void ImageStore::ImportOperation::report(std::vector<ProgressEvent> events) const {
  if (progress_) progress_(events);
}

// For an index root the levels are the index, its matching manifests, then their configurations
// and layers; walking those last finds no children, which ends the loop. For a manifest root the
// first of these levels falls away.
Descriptor ImageStore::ImportOperation::import(const Descriptor& root, const PlatformMatcher& matcher,
                                               std::stop_token stop) const {
  std::vector<Descriptor> level{root};
  // Totals grow as levels are discovered, since the full size is unknown until the manifests have
  // been read. The root is counted here and each later level just before it is fetched.
  report({ProgressEvent::addTotalSize(root.size), ProgressEvent::addTotalItems(1)});
  while (!level.empty()) {
    checkCancellation(stop);
    // Must come before walk, which then reads the manifests of this level from the ingest
    // directory or the store instead of asking the client for them again.
    fetchAll(level, stop);
    const auto children = uniqueByDigest(VantrelOCI::filterPlatforms(matcher, walk(level)));
    if (!children.empty()) {
      std::int64_t size = 0;
      for (const auto& child : children) size += child.size;
      report({ProgressEvent::addTotalSize(size),
              ProgressEvent::addTotalItems(static_cast<std::int64_t>(children.size()))});
    }
    level = children;
  }
  // The registry's own index is recorded whole, every platform listed, also
  // those whose blobs were not fetched.
  if (readsAsIndex(root.mediaType)) return root;

  const Index index = createIndex(root);
  // Only a manifest root gets this far, so there is a single entry, with the platform createIndex
  // found. A mismatch throws before the new index is written.
  for (const auto& entry : index.manifests) {
    if (entry.platform && !matcher(*entry.platform))
      throw VantrelError(VantrelError::Code::unsupported,
                         "image " + root.digest + " does not support required platforms");
  }
  // The index goes into the same ingest directory as the blobs, so it is committed with them. The
  // returned descriptor carries the digest of this new index, not that of the root.
  const auto written = VantrelOCI::ContentWriter(ingestDir_).create(index);
  Descriptor descriptor;
  descriptor.mediaType = std::string(VantrelOCI::MediaTypes::index);
  descriptor.digest = digestText(written.digest);
  descriptor.size = written.size;
  return descriptor;
}

// Returns the direct children of a level, unfiltered and with duplicates; import does the
// filtering. Descriptors that are neither index nor manifest, such as layers, add nothing.
std::vector<Descriptor> ImageStore::ImportOperation::walk(const std::vector<Descriptor>& level) const {
  std::vector<Descriptor> children;
  for (const auto& descriptor : level) {
    if (readsAsIndex(descriptor.mediaType)) {
      const auto index = getManifestContent<Index>(descriptor);
      children.insert(children.end(), index.manifests.begin(), index.manifests.end());
    } else if (readsAsManifest(descriptor.mediaType)) {
      const auto manifest = getManifestContent<Manifest>(descriptor);
      // Told before import fetches the next level, so an observer knows a manifest's layers before
      // their bytes arrive.
      if (observer_) observer_->manifestFound(descriptor, manifest);
      children.push_back(manifest.config);
      children.insert(children.end(), manifest.layers.begin(), manifest.layers.end());
    }
  }
  return children;
}

void ImageStore::ImportOperation::fetchAll(const std::vector<Descriptor>& level, std::stop_token stop) const {
  // Each task gets its own stop token from the runner, and fetch uses that one and not the
  // caller's.
  runConcurrently(
      level.size(), static_cast<std::size_t>(maxConcurrentDownloads_),
      [&](std::size_t index, std::stop_token taskStop) { fetch(level[index], taskStop); }, stop);
}

void ImageStore::ImportOperation::fetch(const Descriptor& descriptor, std::stop_token stop) const {
  const std::string encoding = VantrelOCI::validatedDigestEncoding(descriptor.digest);
  if (const auto stored = contentStore_->get(descriptor.digest)) {
    // Already stored: a copy goes into the session, so the blob is there when
    // the session completes even if a clean-up removes the stored one first.
    // A second copy of the same blob (listed twice in the image) is the same
    // content and counts as fetched.
    const fs::path destination = ingestDir_ / encoding;
    // The status of a link itself is taken, so even a link that leads nowhere counts as present.
    if (!fs::exists(fs::symlink_status(destination))) {
      // The copy is made under a random name and renamed when whole, so the digest name never
      // stands for a partly written file. If another task took the name first, the temporary is
      // removed.
      const fs::path temporary = ingestDir_ / VantrelExtras::randomUUIDText();
      VantrelOCI::ContentWriter::copy(stored->path(), temporary);
      if (!VantrelOCI::renameNoReplace(temporary, destination)) fs::remove(temporary);
    }
    if (observer_) observer_->blobComplete(descriptor.digest, destination);
    // Nothing was downloaded, so the full size is reported at once to keep the sum in step with
    // the totals.
    report({ProgressEvent::addSize(descriptor.size), ProgressEvent::addItems(1)});
    return;
  }
  // A blob of exactly 1048576 bytes is still fetched whole; one byte more and it is streamed. Only
  // the streamed path takes the stop token.
  if (descriptor.size > streamingThreshold) {
    fetchBlob(descriptor, stop);
  } else {
    fetchData(descriptor);
  }
  // Bytes were already reported by fetchBlob or fetchData, so only the item is counted here.
  report({ProgressEvent::addItems(1)});
}

void ImageStore::ImportOperation::fetchBlob(const Descriptor& descriptor, std::stop_token stop) const {
  const fs::path temporary = ingestDir_ / VantrelExtras::randomUUIDText();
  // The client reports every chunk, which is also where a stop request ends
  // the download.
  const VantrelExtras::ProgressHandler chunkProgress = [&](const std::vector<ProgressEvent>& events) {
    checkCancellation(stop);
    if (progress_) progress_(events);
  };
  // Stays empty without an observer.
  VantrelOCI::ContentClient::WrittenHandler written;
  if (observer_)
    written = [&](const fs::path& file, std::int64_t size) {
      observer_->blobWritten(descriptor.digest, file, size);
    };
  const auto downloaded =
      client_->fetchBlobReportingWrites(name_, descriptor, temporary, chunkProgress, written);
  const std::string digest = digestText(downloaded.digest);
  // The digest computed from the received bytes is compared before the rename, so content that
  // does not match never gets the final name.
  if (digest != descriptor.digest) throw VantrelError(VantrelError::Code::internalError, "digest mismatch");
  const fs::path destination = ingestDir_ / VantrelOCI::ParsedDigest(downloaded.digest).encoded();
  if (!VantrelOCI::renameNoReplace(temporary, destination)) fs::remove(temporary);
  if (observer_) observer_->blobComplete(descriptor.digest, destination);
}

// Holds the whole blob in memory, which the size threshold in fetch keeps small. The writer
// computes the digest as it stores the bytes, and the observer hears of the blob only after that
// digest has matched.
void ImageStore::ImportOperation::fetchData(const Descriptor& descriptor) const {
  const auto bytes = client_->fetchData(name_, descriptor);
  const auto written = VantrelOCI::ContentWriter(ingestDir_).write(bytes);
  report({ProgressEvent::addSize(written.size)});
  if (digestText(written.digest) != descriptor.digest)
    throw VantrelError(VantrelError::Code::internalError, "digest mismatch");
  if (observer_)
    observer_->blobComplete(descriptor.digest,
                            ingestDir_ / VantrelOCI::ParsedDigest(written.digest).encoded());
}

// Looks in the content store, then in the ingest directory, then asks the client. A failure in any
// of these is wrapped in one error that names the digest and keeps the cause.
template <class T>
T ImageStore::ImportOperation::getManifestContent(const Descriptor& descriptor) const {
  try {
    const std::string encoding = VantrelOCI::validatedDigestEncoding(descriptor.digest);
    if (const auto stored = contentStore_->get(descriptor.digest)) return stored->decode<T>();
    std::unique_ptr<VantrelOCI::LocalContent> ingested;
    // Only opening the file is guarded here. A file that opens but does not decode fails the call
    // instead of falling through to the client.
    try {
      ingested = std::make_unique<VantrelOCI::LocalContent>(ingestDir_ / encoding);
    } catch (const std::exception&) {
      // Not in the session: the client has it.
    }
    if (ingested) return ingested->decode<T>();
    return client_->fetch<T>(name_, descriptor);
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError,
                       "cannot fetch content with digest " + descriptor.digest, std::current_exception());
  }
}

Index ImageStore::ImportOperation::createIndex(const Descriptor& root) const {
  if (readsAsIndex(root.mediaType)) return getManifestContent<Index>(root);
  if (!readsAsManifest(root.mediaType))
    throw VantrelError(VantrelError::Code::internalError, "failed to create index for descriptor " +
                                                              root.digest + ", media type " + root.mediaType);
  const auto platforms = getSupportedPlatforms(root);
  // An index entry holds one platform, so none or several cannot be expressed; the check also
  // makes front() below valid.
  if (platforms.size() != 1)
    throw VantrelError(VantrelError::Code::internalError,
                       "descriptor " + root.mediaType + " with digest " + root.digest +
                           " does not list any supported platform or supports more than one platform, "
                           "supported platforms: " +
                           platformListText(platforms));
  // The entry keeps the digest and size of the root, so the new index points at the manifest
  // exactly as it was fetched.
  Descriptor entry = root;
  entry.platform = platforms.front();
  Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(VantrelOCI::MediaTypes::index);
  index.manifests = {entry};
  index.annotations = std::map<std::string, std::string>{
      {std::string(VantrelOCI::AnnotationKeys::vantrelIndexIndirect), "true"}};
  return index;
}

// Walks down from the manifest and collects platforms: a child that states one is taken at its
// word, and otherwise an image configuration is read for it. A manifest with one configuration and
// three plain layers gives one platform.
std::vector<VantrelOCI::Platform> ImageStore::ImportOperation::getSupportedPlatforms(
    const Descriptor& manifest) const {
  std::vector<VantrelOCI::Platform> platforms;
  std::vector<Descriptor> level{manifest};
  while (!level.empty()) {
    auto children = walk(level);
    for (const auto& child : children) {
      if (child.platform) {
        platforms.push_back(*child.platform);
      } else if (child.mediaType == VantrelOCI::MediaTypes::imageConfig ||
                 child.mediaType == VantrelOCI::MediaTypes::dockerImageConfig) {
        const auto config = getManifestContent<VantrelOCI::Image>(child);
        platforms.emplace_back(config.architecture, config.os, std::nullopt, config.osFeatures,
                               config.variant);
      }
    }
    // Configurations and layers have no children, so the next walk returns an empty level and the
    // loop ends.
    level = std::move(children);
  }
  return platforms;
}

}  // namespace Vantrel
