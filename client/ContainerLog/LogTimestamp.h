// The time stamp of log lines: UTC with milliseconds, as 2025-01-31T12:34:56.789Z.
#pragma once

#include <chrono>
#include <string>

namespace ContainerLog {

std::string utcTimestamp(std::chrono::system_clock::time_point time);

}  // namespace ContainerLog
