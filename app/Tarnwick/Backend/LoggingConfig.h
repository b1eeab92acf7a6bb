// The application's log level: NARVO_LOG_LEVEL when it names a level, else
// info; a mode's verbose option may raise it unless the variable chose it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ContainerLog/LogLevel.h"

namespace LoggingConfig {

using ContainerLog::LogLevel;

// Read when a logger is made; written at start-up and by a mode before it
// makes its loggers.
extern LogLevel level;
extern bool explicitlySet;

// (info, true) for no value or ""; the named level (any letter case) and
// true; else (info, false).
std::pair<LogLevel, bool> parseLevel(const std::optional<std::string>& raw);

// Sets the two values from NARVO_LOG_LEVEL, reporting an unknown level on
// standard error, and installs the standard-error handler for every logger
// made from now on.
void bootstrap();

}  // namespace LoggingConfig
