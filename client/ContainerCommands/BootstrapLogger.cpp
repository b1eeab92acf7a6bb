/*
 * Does the whole set-up inside a static's initialiser, so the back end is installed once, before
 * the logger is constructed, and callers share one object.
 */
#include "ContainerCommands/BootstrapLogger.h"

#include <memory>

#include "ContainerLog/StderrLogHandler.h"

namespace ContainerCommands {

ContainerLog::Logger& bootstrapLogger() {
  static ContainerLog::Logger logger = [] {
    ContainerLog::LoggingSystem::bootstrap(
        [](const std::string&) { return std::make_unique<ContainerLog::StderrLogHandler>(); });
    ContainerLog::Logger made("com.veduv.container");
    made.setLogLevel(ContainerLog::LogLevel::info);
    return made;
  }();
  return logger;
}

}  // namespace ContainerCommands
