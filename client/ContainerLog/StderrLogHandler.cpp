/*
 * Formatting is kept apart from output: the line is built from an event and a given time, and
 * logging supplies the current time and the descriptor.
 */
#include "ContainerLog/StderrLogHandler.h"

#include <unistd.h>

#include "ContainerLog/LineWriter.h"
#include "ContainerLog/LogTimestamp.h"

namespace ContainerLog {

std::string StderrLogHandler::line(const LogEvent& event, std::chrono::system_clock::time_point now) {
  std::string text;
  if (event.level == LogLevel::trace || event.level == LogLevel::debug) {
    text.append(utcTimestamp(now)).append(" ");
  }
  // Missing and empty metadata both leave out the ": ", so an info event "done" becomes just
  // "done\n".
  text += event.message;
  // Only the event's own metadata is written, not the handler's.
  if (event.metadata && !event.metadata->empty())
    text.append(": ").append(metadataDescription(*event.metadata));
  text += "\n";
  return text;
}

void StderrLogHandler::log(const LogEvent& event) {
  writeLine(STDERR_FILENO, line(event, std::chrono::system_clock::now()));
}

}  // namespace ContainerLog
