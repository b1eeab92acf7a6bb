/*
 * Builds the logger afresh on each call, so its level follows the debug switch as it stands at
 * that moment.
 */
#include "ContainerCommands/AsyncLoggableCommand.h"

#include <memory>

#include "ContainerLog/StderrLogHandler.h"

namespace ContainerCommands {

ContainerLog::Logger AsyncLoggableCommand::log() const {
  ContainerLog::Logger logger("container", std::make_unique<ContainerLog::StderrLogHandler>());
  logger.setLogLevel(logOptions.debug ? ContainerLog::LogLevel::debug : ContainerLog::LogLevel::info);
  return logger;
}

}  // namespace ContainerCommands
