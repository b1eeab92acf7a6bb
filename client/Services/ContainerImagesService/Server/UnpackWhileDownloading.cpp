/*
 * Runs one unpack thread per eligible manifest while the pull is still fetching layers.
 * manifestFound() starts a thread, blobWritten() and blobComplete() feed blobs_, and the threads
 * read their layers from it through follow(). When the pull ends, finish() joins the threads and
 * publishes the results that the stored image confirms, while abandon() stops them and publishes
 * nothing. mutex_ guards the list of runs and the choice of manifests; a Run's mount and failure
 * are written by its thread and read after the join.
 */
#include "Services/ContainerImagesService/Server/UnpackWhileDownloading.h"

#include <algorithm>
#include <utility>

#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "VantrelError/VantrelError.h"

namespace ContainerImagesService {

UnpackWhileDownloading::UnpackWhileDownloading(std::shared_ptr<SnapshotStore> snapshots,
                                               std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                                               std::string reference,
                                               std::optional<VantrelOCI::Platform> platform)
    : snapshots_(std::move(snapshots)),
      contentStore_(std::move(contentStore)),
      reference_(std::move(reference)),
      platform_(std::move(platform)) {}

// The threads use this object, so they must end before its members go. After finish() or abandon()
// the list is empty and there is nothing to join.
UnpackWhileDownloading::~UnpackWhileDownloading() {
  abandon();
}

void UnpackWhileDownloading::manifestFound(const VantrelOCI::Descriptor& descriptor,
                                           const VantrelOCI::Manifest& manifest) {
  std::lock_guard lock(mutex_);
  if (!seen_.insert(descriptor.digest).second) return;
  std::optional<VantrelOCI::Platform> platform;
  if (platform_) {
    // The image's entry for the platform is the first one that names it; a
    // manifest without a platform is a single-platform image's own.
    if (chosen_ || (descriptor.platform && *descriptor.platform != *platform_)) return;
    // Set before the checks below, so no later entry is taken instead when this one is already
    // published or has no suitable unpacker.
    chosen_ = true;
    platform = platform_;
  } else {
    if (!SnapshotStore::isUnpackable(descriptor)) return;
    platform = descriptor.platform;
  }
  if (snapshots_->isPublished(descriptor)) return;
  // Only an unpacker that takes streams can start before the layers are stored.
  const auto unpacker = std::dynamic_pointer_cast<Vantrel::EXT4Unpacker>(
      snapshots_->unpacker(Vantrel::Image({reference_, descriptor}, contentStore_), *platform));
  if (!unpacker) return;

  auto run = std::make_unique<Run>();
  run->manifest = descriptor;
  run->work.emplace(snapshots_->tempUnpackDir());
  // The Run lives on the heap, so the thread's reference stays valid when runs_ grows or
  // takeRuns() moves the list out.
  Run& state = *run;
  state.thread = std::jthread([this, &state, unpacker, layers = manifest.layers] {
    try {
      state.mount = unpacker->unpack(
          layers, [this](const VantrelOCI::Descriptor& layer) { return blobs_.follow(layer.digest); },
          SnapshotStore::snapshotFile(*state.work), state.stop.get_token());
    } catch (...) {
      // An exception leaving the thread function would call std::terminate; finish() turns the
      // stored one into text.
      state.failure = std::current_exception();
    }
  });
  runs_.push_back(std::move(run));
}

void UnpackWhileDownloading::blobWritten(const std::string& digest, const std::filesystem::path& file,
                                         std::int64_t size) {
  blobs_.written(digest, file, size);
}

void UnpackWhileDownloading::blobComplete(const std::string& digest, const std::filesystem::path& file) {
  blobs_.complete(digest, file);
}

// Emptying the list under the lock hands each run to one caller, so no thread is joined twice.
std::vector<std::unique_ptr<UnpackWhileDownloading::Run>> UnpackWhileDownloading::takeRuns() {
  std::lock_guard lock(mutex_);
  return std::exchange(runs_, {});
}

std::vector<std::string> UnpackWhileDownloading::finish(const Vantrel::Image& image) {
  const auto runs = takeRuns();
  // Every blob of the image is stored: a layer an unpack still waits for is
  // one the image does not have, and never arrives.
  blobs_.abandon();
  for (auto& run : runs) run->thread.join();

  std::vector<VantrelOCI::Descriptor> wanted;
  if (platform_)
    wanted.push_back(image.descriptor(*platform_));
  else
    wanted = SnapshotStore::unpackableDescriptors(image);
  std::vector<std::string> notPublished;
  for (auto& run : runs) {
    if (run->failure) {
      notPublished.push_back(run->manifest.digest + ": " + describeError(run->failure));
      continue;
    }
    const bool named = std::any_of(wanted.begin(), wanted.end(), [&](const VantrelOCI::Descriptor& entry) {
      return entry.digest == run->manifest.digest;
    });
    if (!named) {
      notPublished.push_back(run->manifest.digest + ": not the image's manifest for its platform");
      continue;
    }
    // Without a failure the mount is set, because assigning it is the thread's last step. Runs
    // skipped above lose their private directory when runs is destroyed.
    snapshots_->publish(*run->work, run->manifest, *run->mount);
  }
  return notPublished;
}

void UnpackWhileDownloading::abandon() {
  const auto runs = takeRuns();
  blobs_.abandon();
  for (auto& run : runs) {
    run->stop.request_stop();
    run->thread.join();
  }
}

}  // namespace ContainerImagesService
