// One line per event on standard error: the message and the event's own
// metadata, with a UTC time stamp first at the trace and debug levels.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ContainerLog/LogHandler.h"

namespace ContainerLog {

class StderrLogHandler : public LogHandler {
 public:
  StderrLogHandler() = default;

  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<StderrLogHandler>(*this); }
  void log(const LogEvent& event) override;

  // The line written for an event at `now`, "\n" included.
  static std::string line(const LogEvent& event, std::chrono::system_clock::time_point now);
};

}  // namespace ContainerLog
