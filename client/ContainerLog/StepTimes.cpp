/*
 * Measures consecutive steps on the steady clock, so changes to the system time cannot distort
 * them.
 */
#include "ContainerLog/StepTimes.h"

#include <fmt/format.h>

namespace ContainerLog {

StepTimes::StepTimes(Logger& log, std::string operation)
    : log_(log), operation_(std::move(operation)), stepStart_(std::chrono::steady_clock::now()) {}

void StepTimes::mark(const std::string& step) {
  const auto now = std::chrono::steady_clock::now();
  if (log_.logLevel() <= LogLevel::debug) {
    const std::chrono::duration<double, std::milli> taken = now - stepStart_;
    log_.debug(fmt::format("timing {}/{} {:.1f} ms", operation_, step, taken.count()));
  }
  // Reusing the reading from the top leaves no gap between steps; the cost of logging is charged
  // to the next one.
  stepStart_ = now;
}

}  // namespace ContainerLog
