/*
 * Formats a log event as one line and writes it to standard output; log() supplies the current
 * time and line() does the formatting, so the time can be chosen by the caller.
 */
#include "ContainerCommands/System/StreamLogHandler.h"

#include <time.h>
#include <unistd.h>

#include "ContainerLog/LineWriter.h"
#include "ContainerLog/LogLevel.h"

namespace ContainerCommands {

std::string StreamLogHandler::line(const ContainerLog::LogEvent& event,
                                   std::chrono::system_clock::time_point now) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // localtime_r fills this local buffer instead of the static one that localtime shares between
  // threads.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[64];
  // A stamp such as "2024-01-02T03:04:05+0100" takes 24 characters, well within the buffer.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string text =
      std::string(stamp) + " " + std::string(ContainerLog::levelName(event.level)) + " " + label_ + ":";
  const auto metadata =
      event.metadata ? ContainerLog::mergedMetadata(this->metadata(), *event.metadata) : this->metadata();
  for (const auto& [key, value] : metadata) text += " " + key + "=" + value.description();
  text += " [" + module_ + "] " + event.message + "\n";
  return text;
}

void StreamLogHandler::log(const ContainerLog::LogEvent& event) {
  ContainerLog::writeLine(STDOUT_FILENO, line(event, std::chrono::system_clock::now()));
}

}  // namespace ContainerCommands
