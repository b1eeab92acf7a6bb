/*
 * Turns an environment variable into the process-wide log level and installs a handler factory
 * that writes to standard error. bootstrap() stores the parsed level before it registers the
 * factory, and the factory reads the level each time it makes a handler. Loggers made earlier
 * therefore keep the level they were given.
 */
#include "Tarnwick/Backend/LoggingConfig.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "ContainerCommands/System/StreamLogHandler.h"
#include "ContainerLog/LineWriter.h"
#include "ContainerLog/Logger.h"

namespace LoggingConfig {

LogLevel level = LogLevel::info;
bool explicitlySet = false;

namespace {

// The facade's stream handler, on standard error.
class StandardErrorHandler : public ContainerCommands::StreamLogHandler {
 public:
  explicit StandardErrorHandler(const std::string& label) : StreamLogHandler(label, "Tarnwick") {}
  std::unique_ptr<ContainerLog::LogHandler> clone() const override {
    return std::make_unique<StandardErrorHandler>(*this);
  }
  void log(const ContainerLog::LogEvent& event) override {
    ContainerLog::writeLine(STDERR_FILENO, line(event, std::chrono::system_clock::now()));
  }
};

std::string lowercased(std::string text) {
  // Changes ASCII letters only, whatever the locale, so "Debug" is compared as "debug".
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::pair<LogLevel, bool> parseLevel(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {LogLevel::info, true};
  constexpr std::array levels{LogLevel::trace,   LogLevel::debug, LogLevel::info,    LogLevel::notice,
                              LogLevel::warning, LogLevel::error, LogLevel::critical};
  const auto name = lowercased(*raw);
  for (const auto candidate : levels)
    if (ContainerLog::levelName(candidate) == name) return {candidate, true};
  return {LogLevel::info, false};
}

void bootstrap() {
  const char* variable = std::getenv("NARVO_LOG_LEVEL");
  const std::optional<std::string> raw = variable ? std::optional<std::string>(variable) : std::nullopt;
  const auto [parsed, ok] = parseLevel(raw);
  if (ok) {
    level = parsed;
    // An empty variable parses without complaint but does not count as a choice.
    explicitlySet = raw && !raw->empty();
  } else {
    // Reading *raw is sound here, since parseLevel() reports failure only for a value that is
    // present and not empty.
    ContainerLog::writeLine(STDERR_FILENO,
                            "NARVO_LOG_LEVEL: unrecognized level \"" + *raw + "\" \u2014 using info\n");
    level = LogLevel::info;
    explicitlySet = false;
  }
  ContainerLog::LoggingSystem::bootstrap([](const std::string& label) {
    auto handler = std::make_unique<StandardErrorHandler>(label);
    // Refers to the global itself, not to a copy taken at bootstrap, so a level changed later
    // applies to handlers made after that.
    handler->setLogLevel(level);
    return handler;
  });
}

}  // namespace LoggingConfig
