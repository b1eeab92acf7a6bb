/*
 * Turns an event into one line of text and passes it to an spdlog logger named after the label.
 * Loggers made here share a single standard error sink, and copies of a handler share the logger
 * itself while keeping their own level and metadata.
 */
#include "ContainerLog/DefaultLogHandler.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ContainerLog {

namespace {

// spdlog has no level between info and warn, so notice is written as info.
spdlog::level::level_enum spdlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return spdlog::level::trace;
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
    case LogLevel::notice:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::critical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// One sink for the whole process, so that lines of different loggers do not
// interleave.
std::shared_ptr<spdlog::sinks::sink> standardErrorSink() {
  // Built on the first call; initialisation of a local static runs once even when threads race.
  static const auto sink = [] {
    auto made = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    made->set_pattern("%Y-%m-%dT%H:%M:%S%z %l %n : %v");
    return made;
  }();
  return sink;
}

}  // namespace

DefaultLogHandler::DefaultLogHandler(const std::string& label)
    : logger_(std::make_shared<spdlog::logger>(label, standardErrorSink())) {
  logger_->set_level(spdlog::level::trace);  // the facade filters by level
}

void DefaultLogHandler::log(const LogEvent& event) {
  // On equal keys the event's value replaces the handler's.
  const Metadata merged = event.metadata ? mergedMetadata(metadata(), *event.metadata) : metadata();
  std::string text = merged.empty() ? event.message : metadataDescription(merged) + " " + event.message;
  // The text is passed as an argument, not as the format, so braces in a message are printed as
  // they are.
  logger_->log(spdlogLevel(event.level), "{}", text);
}

}  // namespace ContainerLog
