// The images service's blob store: a local content store under
// <root>/content whose operations the content routes offer to clients. Each
// operation but the size query is bracketed by "ContentStoreService: enter"
// and "...: exit" log lines. Operations may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "Services/ContainerImagesService/Server/OperationLog.h"
#include "VantrelOCI/Content/LocalContentStore.h"

namespace ContainerImagesService {

class ContentStoreService {
 public:
  // Creates `root` (and missing parents) and opens the store in it.
  ContentStoreService(const std::filesystem::path& root, ContainerLog::Logger log);

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<VantrelOCI::LocalContentStore>& contentStore() const { return contentStore_; }

  // The blob's file; none when the store does not hold it.
  std::optional<std::filesystem::path> get(const std::string& digest);
  VantrelOCI::ContentStore::Deleted deleteDigests(const std::vector<std::string>& digests);
  VantrelOCI::ContentStore::Deleted deleteKeeping(const std::vector<std::string>& keep);
  VantrelOCI::ContentStore::IngestSession newIngestSession();
  std::vector<std::string> completeIngestSession(const std::string& id);
  void cancelIngestSession(const std::string& id);
  std::uint64_t totalAllocatedSize();

 private:
  ServiceLog log_;
  std::shared_ptr<VantrelOCI::LocalContentStore> contentStore_;
  std::filesystem::path root_;
};

}  // namespace ContainerImagesService
