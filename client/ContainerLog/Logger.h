// The logging facade: a logger has a label and a handler, filters events by
// the handler's level and hands the rest to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "ContainerLog/LogHandler.h"

namespace ContainerLog {

// Holds a label and sole ownership of a handler. Level and metadata live in the handler, so the
// accessors here forward to it, and changing them on one logger leaves its copies as they were.
class Logger {
 public:
  // A logger with a handler from the process's handler factory.
  explicit Logger(std::string label);
  // The handler must not be null: logging, copying and the level and metadata calls dereference it
  // unchecked.
  Logger(std::string label, std::unique_ptr<LogHandler> handler);

  // Copies get their own copy of the handler.
  Logger(const Logger& other);
  // Replaces the handler with a clone, so references obtained earlier from handler() on this
  // logger dangle.
  Logger& operator=(const Logger& other);
  // A moved-from logger has no handler left. It may be destroyed or assigned to, but not logged
  // with or copied.
  Logger(Logger&&) noexcept = default;
  Logger& operator=(Logger&&) noexcept = default;

  const std::string& label() const { return label_; }
  LogHandler& handler() { return *handler_; }
  const LogHandler& handler() const { return *handler_; }

  LogLevel logLevel() const { return handler_->logLevel(); }
  // With warning set, notice and below are dropped, while warning, error and critical pass.
  void setLogLevel(LogLevel level) { handler_->setLogLevel(level); }
  std::optional<MetadataValue> metadataValue(const std::string& key) const {
    return handler_->metadataValue(key);
  }
  // Passing no value removes the key from this logger's metadata.
  void setMetadataValue(const std::string& key, std::optional<MetadataValue> value) {
    handler_->setMetadataValue(key, std::move(value));
  }

  // As a default argument, current() is evaluated where the call is written, so the event carries
  // the caller's file and line.
  void log(LogLevel level, std::string message, std::optional<Metadata> metadata = std::nullopt,
           std::source_location location = std::source_location::current());

  // This and the other level methods must hand their location on to log(); leaving it out would
  // record a line of this header instead. The message is built by the caller even when the level
  // filters it out.
  void trace(std::string message, std::optional<Metadata> metadata = std::nullopt,
             std::source_location location = std::source_location::current()) {
    log(LogLevel::trace, std::move(message), std::move(metadata), location);
  }
  void debug(std::string message, std::optional<Metadata> metadata = std::nullopt,
             std::source_location location = std::source_location::current()) {
    log(LogLevel::debug, std::move(message), std::move(metadata), location);
  }
  void info(std::string message, std::optional<Metadata> metadata = std::nullopt,
            std::source_location location = std::source_location::current()) {
    log(LogLevel::info, std::move(message), std::move(metadata), location);
  }
  void notice(std::string message, std::optional<Metadata> metadata = std::nullopt,
              std::source_location location = std::source_location::current()) {
    log(LogLevel::notice, std::move(message), std::move(metadata), location);
  }
  void warning(std::string message, std::optional<Metadata> metadata = std::nullopt,
               std::source_location location = std::source_location::current()) {
    log(LogLevel::warning, std::move(message), std::move(metadata), location);
  }
  void error(std::string message, std::optional<Metadata> metadata = std::nullopt,
             std::source_location location = std::source_location::current()) {
    log(LogLevel::error, std::move(message), std::move(metadata), location);
  }
  void critical(std::string message, std::optional<Metadata> metadata = std::nullopt,
                std::source_location location = std::source_location::current()) {
    log(LogLevel::critical, std::move(message), std::move(metadata), location);
  }

 private:
  // Must stay declared before handler_: members are initialised in declaration order, and the
  // first constructor passes label_ to the factory while initialising handler_.
  std::string label_;
  std::unique_ptr<LogHandler> handler_;
};

// The process-wide choice of handler for every logger made afterwards.
class LoggingSystem {
 public:
  using Factory = std::function<std::unique_ptr<LogHandler>(const std::string& label)>;

  // Call this before creating loggers that should use the factory, since existing ones keep their
  // handlers. The factory must return a handler, not null, and may run on several threads at once,
  // as it is called outside the lock.
  static void bootstrap(Factory factory);
  static std::unique_ptr<LogHandler> makeHandler(const std::string& label);
};

}  // namespace ContainerLog
