/*
 * Sends a stored image to a content client in two phases: a walk down from the root index that
 * only reads the local store, then uploads from the deepest level back up. The walk turns each
 * level's descriptors into the next level's through getChildren, and the resulting queue drives
 * both the announced progress totals and the uploads. The root index is not part of that queue;
 * createIndex prepares its bytes and they are sent after the queued levels. An exception from a
 * lookup or an upload ends the export before the root goes out.
 */
#include "Vantrel/Image/ImageStore/ExportOperation.h"

#include <set>

#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Image/ImageStore/ConcurrentTasks.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/SHA256.h"

namespace Vantrel {

using VantrelExtras::ProgressEvent;
using VantrelOCI::ContentClient;
using VantrelOCI::Descriptor;
using VantrelOCI::Index;

namespace {

constexpr std::size_t chunkSize = 1 << 20;

// Keeps the first descriptor of each digest and the order of the rest: A, B, A becomes A, B. Two
// manifests sharing a layer therefore queue it once in their common level.
std::vector<Descriptor> uniqueByDigest(const std::vector<Descriptor>& descriptors) {
  std::set<std::string> seen;
  std::vector<Descriptor> unique;
  for (const auto& descriptor : descriptors)
    if (seen.insert(descriptor.digest).second) unique.push_back(descriptor);
  return unique;
}

// A stream that ends the upload once the batch is being stopped.
ContentClient::StreamGenerator stoppable(ContentClient::StreamGenerator generator, std::stop_token stop) {
  return [generator = std::move(generator), stop]() -> ContentClient::ByteBufferStream {
    auto stream = generator();
    return [stream = std::move(stream), stop]() {
      // Checked before each chunk is drawn, so an upload under way ends at its next read rather
      // than at the end of the blob.
      if (stop.stop_requested()) throw VantrelExtras::CancellationError();
      return stream();
    };
  };
}

}  // namespace

ImageStore::ExportOperation::ExportOperation(std::string name, std::string tag,
                                             std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                                             std::shared_ptr<ContentClient> client, ProgressHandler progress)
    : name_(std::move(name)),
      tag_(std::move(tag)),
      contentStore_(std::move(contentStore)),
      client_(std::move(client)),
      progress_(std::move(progress)) {}

// Turns a null result from the store into a notFound error, so callers can use the returned
// content without a check.
std::unique_ptr<VantrelOCI::Content> ImageStore::ExportOperation::storedContent(
    const std::string& digest) const {
  auto content = contentStore_->get(digest);
  if (!content) throw VantrelError(VantrelError::Code::notFound, "content with digest " + digest);
  return content;
}

Descriptor ImageStore::ExportOperation::exportImage(const Descriptor& index, const PlatformMatcher& platforms,
                                                    const DescriptorFilter& filter) const {
  // One entry per level below the root, ending with an empty one. An index with 2 manifests that
  // share a configuration and have one layer each gives levels of 2, 3 and 0 descriptors.
  std::vector<std::vector<Descriptor>> pushQueue;
  std::vector<Descriptor> current{index};
  for (;;) {
    // Filtering happens before the next step down, so nothing below a descriptor dropped here is
    // read or queued.
    auto next = uniqueByDigest(VantrelOCI::filterPlatforms(platforms, getChildren(current)));
    pushQueue.push_back(next);
    if (next.empty()) break;
    current = std::move(next);
  }
  // Built before the first upload because its size belongs to the progress totals, and so that an
  // index that cannot be decoded fails with nothing sent.
  const auto localIndexData = createIndex(index, platforms);
  updatePushProgress(pushQueue, localIndexData);

  // Configurations and layers go before the manifests that name them.
  for (auto level = pushQueue.rbegin(); level != pushQueue.rend(); ++level) {
    // A level of 20 blobs goes out as batches of 8, 8 and 4. Blobs the filter refuses leave their
    // batch smaller; it is not topped up from the next one.
    for (std::size_t start = 0; start < level->size(); start += batchSize) {
      std::vector<std::pair<Descriptor, std::filesystem::path>> batch;
      for (std::size_t i = start; i < std::min(start + batchSize, level->size()); ++i) {
        const Descriptor& descriptor = (*level)[i];
        if (filter && !filter(descriptor)) continue;
        // Looked up before any upload of the batch starts, so a missing blob
        // stops the export with nothing of its batch sent.
        batch.emplace_back(descriptor, storedContent(descriptor.digest)->path());
      }
      // Returns only when the whole batch has ended and rethrows its first failure, so a level
      // never starts while blobs of a deeper one are still being sent.
      runConcurrently(batch.size(), batchSize, [&](std::size_t i, std::stop_token stop) {
        pushContent(batch[i].first, stoppable(VantrelOCI::streamOfFile(batch[i].second, chunkSize), stop));
      });
    }
  }

  // Digest and size are taken from the bytes about to be sent, since a rebuilt index no longer
  // matches the descriptor passed in. Only the media type is carried over.
  Descriptor uploaded;
  uploaded.mediaType = index.mediaType;
  uploaded.digest = VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(localIndexData)).description();
  uploaded.size = static_cast<std::int64_t>(localIndexData.size());
  pushContent(uploaded, VantrelOCI::streamOfBytes(localIndexData));
  return uploaded;
}

// Reads the children named by indexes and manifests; other media types add none, which is what
// ends the walk. The lookup comes before the media type is examined, so a missing layer also stops
// the export here, before any upload.
std::vector<Descriptor> ImageStore::ExportOperation::getChildren(
    const std::vector<Descriptor>& descriptors) const {
  std::vector<Descriptor> children;
  for (const auto& descriptor : descriptors) {
    const auto content = storedContent(descriptor.digest);
    if (readsAsIndex(descriptor.mediaType)) {
      const auto index = content->decode<Index>();
      children.insert(children.end(), index.manifests.begin(), index.manifests.end());
    } else if (readsAsManifest(descriptor.mediaType)) {
      const auto manifest = content->decode<VantrelOCI::Manifest>();
      children.push_back(manifest.config);
      children.insert(children.end(), manifest.layers.begin(), manifest.layers.end());
    }
  }
  return children;
}

// Reads the root as an index without looking at its media type; pushSingle checks that type before
// it starts an export.
std::vector<std::uint8_t> ImageStore::ExportOperation::createIndex(const Descriptor& index,
                                                                   const PlatformMatcher& matching) const {
  const auto content = storedContent(index.digest);
  const auto stored = content->data();
  Index decoded = JSONCoding::decode<Index>(
      std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  std::vector<Descriptor> kept;
  bool changed = false;
  for (const auto& entry : decoded.manifests) {
    if (!entry.platform) continue;
    if (matching(*entry.platform)) {
      kept.push_back(entry);
    } else {
      changed = true;
    }
  }
  // Unchanged, the stored bytes go up as they are and keep their digest.
  if (!changed) return stored;
  decoded.manifests = std::move(kept);
  const std::string json = JSONCoding::encode(decoded);
  return {json.begin(), json.end()};
}

// Announces totals before the uploads; pushContent later reports each blob against them.
void ImageStore::ExportOperation::updatePushProgress(const std::vector<std::vector<Descriptor>>& pushQueue,
                                                     const std::vector<std::uint8_t>& localIndexData) const {
  if (!progress_) return;
  for (const auto& level : pushQueue)
    for (const auto& descriptor : level)
      progress_({ProgressEvent::addTotalSize(descriptor.size), ProgressEvent::addTotalItems(1)});
  progress_({ProgressEvent::addTotalSize(static_cast<std::int64_t>(localIndexData.size())),
             ProgressEvent::addTotalItems(1)});
}

// Runs on several threads at once within a batch, so the progress handler must cope with
// concurrent calls.
void ImageStore::ExportOperation::pushContent(const Descriptor& descriptor,
                                              const ContentClient::StreamGenerator& stream) const {
  try {
    client_->push(name_, tag_, descriptor, stream, progress_);
  } catch (const VantrelError& error) {
    // The target already holds it: as good as uploaded.
    if (!error.isCode(VantrelError::Code::exists)) throw;
  }
  // Also reached when the target already held the blob, so its bytes and item still count as done.
  if (progress_) progress_({ProgressEvent::addSize(descriptor.size), ProgressEvent::addItems(1)});
}

}  // namespace Vantrel
