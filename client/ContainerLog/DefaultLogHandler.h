// The facade's own handler, used until a process installs another: lines on
// standard error through spdlog, with the level, the label and the metadata.
#pragma once

#include <memory>
#include <string>

#include "ContainerLog/LogHandler.h"

namespace spdlog {
class logger;
}

namespace ContainerLog {

class DefaultLogHandler : public LogHandler {
 public:
  explicit DefaultLogHandler(const std::string& label);

  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<DefaultLogHandler>(*this); }
  void log(const LogEvent& event) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace ContainerLog
