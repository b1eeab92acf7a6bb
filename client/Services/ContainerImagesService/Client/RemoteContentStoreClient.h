// The blob store of the images service, reached over its content routes: a
// process that does not own the store reads, adds and removes blobs through
// the same interface as the local store. Blobs never travel in messages: the
// service answers with paths of blob files, and new blobs are written into a
// directory the service hands out for an ingest session. Every operation is
// one exchange on a connection of its own; nothing is kept or retried.
#pragma once

#include "VantrelOCI/Content/ContentStore.h"

namespace ContainerImagesServiceClient {

class RemoteContentStoreClient : public VantrelOCI::ContentStore {
 public:
  using ContentStore::get;
  // None when the service does not hold the blob (a notFound answer or no
  // path); the open error of the blob file when the path names none.
  std::unique_ptr<VantrelOCI::Content> get(const std::string& digest) override;
  Deleted deleteDigests(const std::vector<std::string>& digests) override;
  // Deletes every blob but those named.
  Deleted deleteKeeping(const std::vector<std::string>& keep) override;
  // A body that fails leaves its session open on the service; callers that
  // want it dropped cancel it themselves.
  std::vector<std::string> ingest(const IngestBody& body) override;
  IngestSession newIngestSession() override;
  std::vector<std::string> completeIngestSession(const std::string& id) override;
  void cancelIngestSession(const std::string& id) override;
  std::uint64_t totalAllocatedSize() override;
};

}  // namespace ContainerImagesServiceClient
