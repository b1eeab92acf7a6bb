// The logging facade's standard stream handler, which `system stop` writes
// its progress through: one line per event on standard output,
//   <local time %Y-%m-%dT%H:%M:%S%z> <level> <label>:[ <key>=<value>...] [<module>] <message>
// with the handler's and the event's metadata, keys in order.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ContainerLog/LogHandler.h"

namespace ContainerCommands {

class StreamLogHandler : public ContainerLog::LogHandler {
 public:
  StreamLogHandler(std::string label, std::string module)
      : label_(std::move(label)), module_(std::move(module)) {}

  std::unique_ptr<ContainerLog::LogHandler> clone() const override {
    return std::make_unique<StreamLogHandler>(*this);
  }
  void log(const ContainerLog::LogEvent& event) override;

  // The line written for an event at `now`, "\n" included.
  std::string line(const ContainerLog::LogEvent& event, std::chrono::system_clock::time_point now) const;

 private:
  std::string label_;
  std::string module_;
};

}  // namespace ContainerCommands
