// The blob store on the local disk, rooted at R:
//   R/blobs/sha256/<64 hex digits>   one regular file per blob
//   R/ingest/<UUID>/                 one directory per open ingest session,
//                                    locked by its owner (VantrelOS::OwnedDirectory)
// The directory listing is the whole truth; there is no index. Completing a
// session checks every file (a regular file named by the SHA-256 of its
// bytes) and then moves the files in by renaming, under one lock that also
// covers deletions, so a blob never goes away while a session is moved in.
// Every operation may be called from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VantrelExtras/AsyncLock.h"
#include "VantrelOCI/Content/AsyncStore.h"
#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOS/OwnedDirectory.h"

namespace VantrelOCI {

class LocalContentStore : public ContentStore {
 public:
  // Creates R/ingest and R/blobs/sha256 as needed; the file system's error
  // passes out.
  explicit LocalContentStore(std::filesystem::path path);

  using ContentStore::get;
  std::unique_ptr<Content> get(const std::string& digest) override;
  Deleted deleteDigests(const std::vector<std::string>& digests) override;
  Deleted deleteKeeping(const std::vector<std::string>& keep) override;
  // A session whose body fails is cancelled before the error passes out.
  std::vector<std::string> ingest(const IngestBody& body) override;
  IngestSession newIngestSession() override;
  std::vector<std::string> completeIngestSession(const std::string& id) override;
  void cancelIngestSession(const std::string& id) override;
  std::uint64_t totalAllocatedSize() override;

  const std::filesystem::path& basePath() const { return basePath_; }
  const std::filesystem::path& blobPath() const { return blobPath_; }
  const std::filesystem::path& ingestPath() const { return ingestPath_; }

 private:
  Deleted deleteFiles(const std::vector<std::filesystem::path>& files);
  // The session's directory, no longer listed as active; none for an unknown id.
  std::optional<VantrelOS::OwnedDirectory> takeSession(const std::string& id);

  std::filesystem::path basePath_;
  std::filesystem::path ingestPath_;
  std::filesystem::path blobPath_;
  VantrelExtras::AsyncLock lock_;
  std::mutex sessionsMutex_;
  std::map<std::string, VantrelOS::OwnedDirectory> activeIngestSessions_;
};

}  // namespace VantrelOCI
