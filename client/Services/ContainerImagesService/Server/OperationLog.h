// The log of a service whose operations run on many threads at once: every
// operation is bracketed by "<service>: enter" and "<service>: exit" lines
// (the exit line also when it fails), whose metadata names the operation
// ("func") and its arguments. Metadata is only built when the logger's level
// lets the lines through.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"

namespace ContainerImagesService {

class ServiceLog {
 public:
  ServiceLog(ContainerLog::Logger logger, std::string service);

  bool admits(ContainerLog::LogLevel level) const;
  void write(ContainerLog::LogLevel level, std::string message,
             std::optional<ContainerLog::Metadata> metadata = {});

  // Writes the exit line when it goes.
  class Bracket {
   public:
    Bracket(ServiceLog& log, ContainerLog::LogLevel level, std::optional<ContainerLog::Metadata> exit)
        : log_(log), level_(level), exit_(std::move(exit)) {}
    ~Bracket();
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

   private:
    ServiceLog& log_;
    ContainerLog::LogLevel level_;
    std::optional<ContainerLog::Metadata> exit_;
  };

  // Writes the enter line and returns the bracket that writes the exit line;
  // the exit line carries `exit`'s metadata, or `enter`'s when none is given.
  [[nodiscard]] Bracket operation(ContainerLog::LogLevel level,
                                  const std::function<ContainerLog::Metadata()>& enter,
                                  const std::function<ContainerLog::Metadata()>& exit = {});

 private:
  mutable std::mutex mutex_;
  ContainerLog::Logger logger_;
  std::string service_;
};

// ["a", "b"]: each element in double quotes; "[]" when empty.
std::string listText(const std::vector<std::string>& elements);

}  // namespace ContainerImagesService
