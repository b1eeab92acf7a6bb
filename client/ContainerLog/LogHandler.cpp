/*
 * Stores a handler's metadata and calls metadataChanged() after it is set, so that OSLogHandler
 * can refresh its formatted text.
 */
#include "ContainerLog/LogHandler.h"

namespace ContainerLog {

void LogHandler::setMetadata(Metadata metadata) {
  metadata_ = std::move(metadata);
  metadataChanged();
}

std::optional<MetadataValue> LogHandler::metadataValue(const std::string& key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

// Removing an absent key changes nothing but still calls metadataChanged().
void LogHandler::setMetadataValue(const std::string& key, std::optional<MetadataValue> value) {
  if (value) {
    metadata_.insert_or_assign(key, std::move(*value));
  } else {
    metadata_.erase(key);
  }
  metadataChanged();
}

}  // namespace ContainerLog
