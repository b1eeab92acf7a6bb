// Structured log events over spdlog: the event's message followed by its
// metadata as " key=value" pairs in key order, so a line reads
// "holding lock image=alpine".
#pragma once

#include <spdlog/logger.h>

#include <map>
#include <string>
#include <string_view>

namespace VantrelExtras {

using LogMetadata = std::map<std::string, std::string>;

inline void logEvent(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                     const LogMetadata& metadata = {}) {
  if (!logger.should_log(level)) return;
  std::string line(message);
  for (const auto& [key, value] : metadata) line += " " + key + "=" + value;
  logger.log(level, line);
}

}  // namespace VantrelExtras
