// A blob store: blobs named by their SHA-256 digests, taken in through
// ingest sessions. Names in results are the 64 hex digits, never the form
// with the "sha256:" prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelOCI/Content/Content.h"

namespace VantrelOCI {

class ContentStore {
 public:
  struct Deleted {
    std::vector<std::string> names;
    std::uint64_t bytes = 0;
  };
  struct IngestSession {
    std::string id;
    std::filesystem::path ingestDir;
  };
  using IngestBody = std::function<void(const std::filesystem::path& ingestDir)>;

  virtual ~ContentStore() = default;

  // The blob of that digest; none when it is not stored.
  virtual std::unique_ptr<Content> get(const std::string& digest) = 0;
  virtual Deleted deleteDigests(const std::vector<std::string>& digests) = 0;
  virtual Deleted deleteKeeping(const std::vector<std::string>& keep) = 0;
  virtual std::vector<std::string> ingest(const IngestBody& body) = 0;
  virtual IngestSession newIngestSession() = 0;
  virtual std::vector<std::string> completeIngestSession(const std::string& id) = 0;
  virtual void cancelIngestSession(const std::string& id) = 0;
  virtual std::uint64_t totalAllocatedSize() = 0;

  // The blob read as JSON into T; none when it is not stored or holds null.
  template <class T>
  std::optional<T> get(const std::string& digest) {
    auto content = get(digest);
    if (!content) return std::nullopt;
    return content->template decode<std::optional<T>>();
  }
};

}  // namespace VantrelOCI
