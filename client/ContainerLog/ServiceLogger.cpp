/*
 * Installs the process-wide factory that picks a handler for each new logger, then builds the
 * caller's logger through it. The factory has to be in place first, because that logger's own
 * handler shows whether the file could be used.
 */
#include "ContainerLog/ServiceLogger.h"

#include "ContainerLog/FileLogHandler.h"
#include "ContainerLog/OSLogHandler.h"

namespace ContainerLog {

Logger ServiceLogger::bootstrap(const std::string& label, const std::string& category,
                                const std::map<std::string, std::string>& metadata, bool debug,
                                const std::optional<std::filesystem::path>& logPath) {
  // Category and path are captured by copy, since the factory runs for later loggers, after these
  // references may be gone.
  LoggingSystem::bootstrap(
      [category, logPath](const std::string& loggerLabel) -> std::unique_ptr<LogHandler> {
        if (logPath) {
          try {
            return std::make_unique<FileLogHandler>(loggerLabel, category, *logPath);
          } catch (...) {
            // Falls back to the system log below.
          }
        }
        return std::make_unique<OSLogHandler>(loggerLabel, category);
      });
  Logger logger(label);
  if (debug) logger.setLogLevel(LogLevel::debug);
  for (const auto& [key, value] : metadata) logger.setMetadataValue(key, MetadataValue(value));
  // The factory swallows the failure, so the handler's type is the only sign of it here.
  if (logPath && dynamic_cast<OSLogHandler*>(&logger.handler()) != nullptr) {
    logger.error("unable to initialize FileLogHandler, using OSLogHandler",
                 Metadata{{"logPath", logPath->string()}});
  }
  return logger;
}

}  // namespace ContainerLog
