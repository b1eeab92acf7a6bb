/*
 * Creates loggers through a process-wide factory and passes events on to their handlers. A new
 * logger asks the installed factory for a handler; log() drops events below that handler's level
 * and packs the rest, with label and source location, into a LogEvent.
 */
#include "ContainerLog/Logger.h"

#include <mutex>

#include "ContainerLog/DefaultLogHandler.h"

namespace ContainerLog {

namespace {

std::mutex factoryMutex;

// A local static, so the default factory exists whenever the first logger is made, even during
// static initialisation.
LoggingSystem::Factory& installedFactory() {
  static LoggingSystem::Factory factory = [](const std::string& label) {
    return std::make_unique<DefaultLogHandler>(label);
  };
  return factory;
}

}  // namespace

void LoggingSystem::bootstrap(Factory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory() = std::move(factory);
}

// The factory is copied under the lock but called outside it, so a factory that itself creates a
// logger does not deadlock.
std::unique_ptr<LogHandler> LoggingSystem::makeHandler(const std::string& label) {
  Factory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory();
  }
  return factory(label);
}

Logger::Logger(std::string label) : label_(std::move(label)), handler_(LoggingSystem::makeHandler(label_)) {}

Logger::Logger(std::string label, std::unique_ptr<LogHandler> handler)
    : label_(std::move(label)), handler_(std::move(handler)) {}

Logger::Logger(const Logger& other) : label_(other.label_), handler_(other.handler_->clone()) {}

Logger& Logger::operator=(const Logger& other) {
  if (this != &other) {
    label_ = other.label_;
    handler_ = other.handler_->clone();
  }
  return *this;
}

void Logger::log(LogLevel level, std::string message, std::optional<Metadata> metadata,
                 std::source_location location) {
  // Relies on the enumerators of LogLevel running from least to most severe.
  if (level < handler_->logLevel()) return;
  LogEvent event;
  event.level = level;
  event.message = std::move(message);
  event.metadata = std::move(metadata);
  event.source = label_;
  event.file = location.file_name();
  event.function = location.function_name();
  event.line = location.line();
  handler_->log(event);
}

}  // namespace ContainerLog
