// The logging set-up of a background service.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ContainerLog/Logger.h"

namespace ContainerLog {

class ServiceLogger {
 public:
  // Makes every logger of the process write to the file at `logPath`, or to
  // the system log when no path is given or the file cannot be used, and
  // returns a logger with `label`, at debug level when `debug` is set, that
  // carries `metadata`.
  static Logger bootstrap(const std::string& label, const std::string& category,
                          const std::map<std::string, std::string>& metadata, bool debug,
                          const std::optional<std::filesystem::path>& logPath);
};

}  // namespace ContainerLog
