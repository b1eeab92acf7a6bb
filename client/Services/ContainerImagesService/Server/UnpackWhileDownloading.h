// Unpacks snapshots while their image downloads: it follows the pull (as
// its observer) and, for each manifest the pull reads that an unpack after
// the pull would unpack (for a platform: the first entry of the index for
// it; without one: every entry with a platform that is no attestation),
// streams each layer into the snapshot, base first, as the layer's bytes
// arrive, while the later layers download in parallel. A layer counts only
// once its download checked it against its digest; a snapshot is published
// only after the pull has stored the image and only for a manifest the
// stored image names that way, so it is the snapshot an unpack after the
// pull would have made. Anything else (a failed pull, a digest
// mismatch, an unpack that fails) discards what was unpacked; an unpack
// request then does the work as it always does.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Services/ContainerImagesService/Server/SnapshotStore.h"
#include "Vantrel/Image/ImageStore/PullObserver.h"
#include "Vantrel/Image/Unpacker/ArrivingBlobs.h"
#include "VantrelOCI/Content/ContentStore.h"

namespace ContainerImagesService {

class UnpackWhileDownloading : public Vantrel::PullObserver {
 public:
  UnpackWhileDownloading(std::shared_ptr<SnapshotStore> snapshots,
                         std::shared_ptr<VantrelOCI::ContentStore> contentStore, std::string reference,
                         std::optional<VantrelOCI::Platform> platform);
  // Stops and discards an unpack that was neither finished nor abandoned.
  ~UnpackWhileDownloading() override;

  void manifestFound(const VantrelOCI::Descriptor& descriptor, const VantrelOCI::Manifest& manifest) override;
  void blobWritten(const std::string& digest, const std::filesystem::path& file, std::int64_t size) override;
  void blobComplete(const std::string& digest, const std::filesystem::path& file) override;

  // The pull stored `image`: waits for the unpacks and publishes them.
  // Returns why one was not published, if one was not (nothing to do is no
  // reason).
  std::vector<std::string> finish(const Vantrel::Image& image);
  // The pull failed: stops the unpacks and discards them.
  void abandon();

 private:
  struct Run {
    VantrelOCI::Descriptor manifest;
    std::optional<VantrelOS::OwnedDirectory> work;
    std::optional<Vantrel::Mount> mount;
    std::exception_ptr failure;
    std::stop_source stop;
    std::jthread thread;
  };
  // The runs started so far; none are left listed.
  std::vector<std::unique_ptr<Run>> takeRuns();

  std::shared_ptr<SnapshotStore> snapshots_;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  const std::string reference_;
  const std::optional<VantrelOCI::Platform> platform_;
  Vantrel::ArrivingBlobs blobs_;
  std::mutex mutex_;
  std::set<std::string> seen_;  // manifest digests already considered
  bool chosen_ = false;         // the platform's manifest was seen
  std::vector<std::unique_ptr<Run>> runs_;
};

}  // namespace ContainerImagesService
