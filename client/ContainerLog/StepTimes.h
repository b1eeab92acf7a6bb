// Where a slow operation's time goes. Each marked step ends in one debug
// line "timing <operation>/<step> <milliseconds> ms", the form the run
// benchmark gathers from the command's standard error and the services'
// logs. Below debug level a mark costs one clock read.
#pragma once

#include <chrono>
#include <string>

#include "ContainerLog/Logger.h"

namespace ContainerLog {

class StepTimes {
 public:
  // The first step starts now. The logger must outlive this.
  StepTimes(Logger& log, std::string operation);

  // Ends the step that began at the previous mark (or at construction) and
  // starts the next.
  void mark(const std::string& step);

 private:
  Logger& log_;
  std::string operation_;
  std::chrono::steady_clock::time_point stepStart_;
};

}  // namespace ContainerLog
