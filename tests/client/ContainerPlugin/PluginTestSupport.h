// Shared pieces of the plugin tests: a log handler that records events, a
// stand-in launcher that records its arguments, and plugin trees on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ContainerLog/LogHandler.h"
#include "ContainerLog/Logger.h"
#include "TestSupport.h"

namespace plugintest {

struct RecordedEvent {
  ContainerLog::LogLevel level;
  std::string message;
  ContainerLog::Metadata metadata;
};

class RecordingHandler : public ContainerLog::LogHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<std::vector<RecordedEvent>> events)
      : events_(std::move(events)) {}
  // A copy records into the same list, at the same level.
  std::unique_ptr<ContainerLog::LogHandler> clone() const override {
    auto copy = std::make_unique<RecordingHandler>(events_);
    copy->setLogLevel(logLevel());
    copy->setMetadata(metadata());
    return copy;
  }
  void log(const ContainerLog::LogEvent& event) override {
    events_->push_back({event.level, event.message, event.metadata.value_or(ContainerLog::Metadata{})});
  }

 private:
  std::shared_ptr<std::vector<RecordedEvent>> events_;
};

// A logger and the events it has recorded.
struct RecordingLog {
  std::shared_ptr<std::vector<RecordedEvent>> events = std::make_shared<std::vector<RecordedEvent>>();
  ContainerLog::Logger logger{"test", std::make_unique<RecordingHandler>(events)};

  // "<message> key=value key=value" for each event, metadata in key order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : *events) {
      std::string line = event.message;
      for (const auto& [key, value] : event.metadata) line += " " + key + "=" + value.description();
      out.push_back(line);
    }
    return out;
  }
};

// Writes an executable file.
inline void writeExecutable(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  testsupport::writeFile(path, content);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A shell script standing in for `launchctl`: it appends its arguments, one
// per line after a "--" line, to <dir>/calls, prints `managerName` for
// "managername" and `listOutput` for "list", writes `errorText` to standard
// error and exits with `status` (managername exits with `managerStatus`).
struct FakeLauncher {
  std::filesystem::path directory;
  std::filesystem::path script() const { return directory / "launchctl"; }
  std::filesystem::path callsFile() const { return directory / "calls"; }

  void write(const std::string& managerName, int managerStatus, const std::string& listOutput, int status,
             const std::string& errorText = "") const {
    std::filesystem::create_directories(directory);
    testsupport::writeFile(directory / "manager", managerName);
    testsupport::writeFile(directory / "list", listOutput);
    testsupport::writeFile(directory / "error", errorText);
    writeExecutable(script(),
                    "#!/bin/sh\n"
                    "dir=$(dirname \"$0\")\n"
                    "echo -- >> \"$dir/calls\"\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/calls\"; done\n"
                    "if [ \"$1\" = managername ]; then cat \"$dir/manager\"; exit " +
                        std::to_string(managerStatus) +
                        "; fi\n"
                        "if [ \"$1\" = list ]; then cat \"$dir/list\"; fi\n"
                        "cat \"$dir/error\" >&2\n"
                        "exit " +
                        std::to_string(status) + "\n");
    std::filesystem::remove(callsFile());
  }

  // Each call's arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    if (!std::filesystem::exists(callsFile())) return out;
    std::string text = testsupport::readFile(callsFile());
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (line == "--")
        out.emplace_back();
      else if (!out.empty())
        out.back().push_back(line);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

}  // namespace plugintest
