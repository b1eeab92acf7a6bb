// The application log of a services test program, kept in memory: Main.cpp
// installs the handler before any logger exists, and tests read the lines.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ContainerLog/LogHandler.h"

namespace servicestestlog {

struct Line {
  ContainerLog::LogLevel level;
  std::string message;
  std::map<std::string, std::string> metadata;
};

inline std::mutex& guard() {
  static std::mutex mutex;
  return mutex;
}

inline std::vector<Line>& store() {
  static std::vector<Line> lines;
  return lines;
}

inline std::vector<Line> lines() {
  std::lock_guard lock(guard());
  return store();
}

inline void clear() {
  std::lock_guard lock(guard());
  store().clear();
}

class RecordingHandler : public ContainerLog::LogHandler {
 public:
  std::unique_ptr<ContainerLog::LogHandler> clone() const override {
    return std::make_unique<RecordingHandler>(*this);
  }
  void log(const ContainerLog::LogEvent& event) override {
    Line line{event.level, event.message, {}};
    if (event.metadata)
      for (const auto& [key, value] : *event.metadata) line.metadata[key] = value.description();
    std::lock_guard lock(guard());
    store().push_back(std::move(line));
  }
};

}  // namespace servicestestlog
