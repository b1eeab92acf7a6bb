// What a logger hands each event to. The process chooses one kind of handler
// once (LoggingSystem::bootstrap); every logger holds its own copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ContainerLog/LogLevel.h"
#include "ContainerLog/LogMetadata.h"

namespace ContainerLog {

struct LogEvent {
  LogLevel level = LogLevel::info;
  std::string message;
  std::optional<Metadata> metadata;  // the event's own metadata
  std::string source;
  std::string file;
  std::string function;
  std::uint32_t line = 0;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;

  // A copy with its own level and metadata.
  virtual std::unique_ptr<LogHandler> clone() const = 0;

  // Writes one event; the logger has already filtered by level.
  virtual void log(const LogEvent& event) = 0;

  // The least severe level the logger passes on (info unless changed).
  LogLevel logLevel() const { return logLevel_; }
  void setLogLevel(LogLevel level) { logLevel_ = level; }

  const Metadata& metadata() const { return metadata_; }
  void setMetadata(Metadata metadata);

  std::optional<MetadataValue> metadataValue(const std::string& key) const;
  // Setting no value removes the entry.
  void setMetadataValue(const std::string& key, std::optional<MetadataValue> value);

 protected:
  // Called after every change of the metadata.
  virtual void metadataChanged() {}

 private:
  LogLevel logLevel_ = LogLevel::info;
  Metadata metadata_;
};

}  // namespace ContainerLog
