// Severity of a log event, from least to most severe.
#pragma once

#include <string_view>

namespace ContainerLog {

enum class LogLevel { trace, debug, info, notice, warning, error, critical };

// "trace", "debug", "info", "notice", "warning", "error", "critical".
std::string_view levelName(LogLevel level);

}  // namespace ContainerLog
