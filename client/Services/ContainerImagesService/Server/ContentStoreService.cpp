/*
 * Puts logging around a LocalContentStore: a logged operation first opens a bracket, held in a
 * local until the function ends, and then passes its arguments to the store unchanged. Lookups and
 * deletions by digest log at trace level, cleaning and the ingest steps at debug. The store is
 * built once in the constructor and shared by pointer, so code that takes it from contentStore()
 * works on the same blobs without these log lines.
 */
#include "Services/ContainerImagesService/Server/ContentStoreService.h"

namespace ContainerImagesService {

using ContainerLog::LogLevel;
using ContainerLog::Metadata;

namespace {

// Runs within the member initializer, so that the root exists before the store is constructed on
// its path. For the root /data it creates /data and returns /data/content, without creating that
// last directory itself.
std::filesystem::path createdRoot(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  return root / "content";
}

}  // namespace

ContentStoreService::ContentStoreService(const std::filesystem::path& root, ContainerLog::Logger log)
    : log_(std::move(log), "ContentStoreService"),
      contentStore_(std::make_shared<VantrelOCI::LocalContentStore>(createdRoot(root))),
      root_(root / "content") {}

std::optional<std::filesystem::path> ContentStoreService::get(const std::string& digest) {
  // The bracket needs a name: an unnamed temporary would be destroyed at the end of this
  // statement, before the lookup it is meant to enclose.
  auto bracket = log_.operation(LogLevel::trace, [&] {
    return Metadata{{"func", "get(digest:)"}, {"digest", digest}};
  });
  const auto content = contentStore_->get(digest);
  if (!content) return std::nullopt;
  return content->path();
}

VantrelOCI::ContentStore::Deleted ContentStoreService::deleteDigests(
    const std::vector<std::string>& digests) {
  auto bracket = log_.operation(LogLevel::trace, [&] {
    return Metadata{{"func", "delete(digests:)"}, {"digests", listText(digests)}};
  });
  return contentStore_->deleteDigests(digests);
}

VantrelOCI::ContentStore::Deleted ContentStoreService::deleteKeeping(const std::vector<std::string>& keep) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "delete(keeping:)"}, {"keeping", listText(keep)}};
  });
  return contentStore_->deleteKeeping(keep);
}

VantrelOCI::ContentStore::IngestSession ContentStoreService::newIngestSession() {
  auto bracket = log_.operation(LogLevel::debug, [] { return Metadata{{"func", "newIngestSession()"}}; });
  return contentStore_->newIngestSession();
}

std::vector<std::string> ContentStoreService::completeIngestSession(const std::string& id) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "completeIngestSession(_:)"}, {"id", id}};
  });
  return contentStore_->completeIngestSession(id);
}

void ContentStoreService::cancelIngestSession(const std::string& id) {
  auto bracket = log_.operation(LogLevel::debug, [&] {
    return Metadata{{"func", "cancelIngestSession(_:)"}, {"id", id}};
  });
  contentStore_->cancelIngestSession(id);
}

std::uint64_t ContentStoreService::totalAllocatedSize() {
  return contentStore_->totalAllocatedSize();
}

}  // namespace ContainerImagesService
