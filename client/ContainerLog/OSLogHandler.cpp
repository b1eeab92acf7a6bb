#include "ContainerLog/OSLogHandler.h"

#include <syslog.h>

#include <mutex>
#include <set>

#include "oslog/UnifiedLog.h"

namespace ContainerLog {

namespace {

// syslog(3) has one identity per process: handlers of different labels take
// turns under this lock, each opening the log with its own label first.
std::mutex systemLogMutex;
const char* openedIdentity = nullptr;

// openlog(3) keeps the pointer it is given, so every identity lives as long as
// the process (one per logger label, a handful).
const char* lastingIdentity(const std::string& label) {
  static std::set<std::string, std::less<>> identities;
  return identities.insert(label).first->c_str();
}

}  // namespace

OSLogHandler::OSLogHandler(std::string label, std::string category)
    : subsystem_(std::move(label)), category_(std::move(category)) {}

int OSLogHandler::priority(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
    case LogLevel::warning:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::critical:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

std::optional<std::string> OSLogHandler::formatted(const Metadata& metadata) {
  if (metadata.empty()) return std::nullopt;
  std::string text;
  for (const auto& [key, value] : metadata) {
    if (!text.empty()) text += " ";
    text.append("[").append(key).append("=").append(value.description()).append("]");
  }
  return text;
}

OSLogHandler::Entry OSLogHandler::entry(const LogEvent& event) const {
  const std::optional<std::string> metadataText = event.metadata && !event.metadata->empty()
                                                      ? formatted(mergedMetadata(metadata(), *event.metadata))
                                                      : formattedMetadata_;
  std::string text = event.message;
  if (metadataText) text.append(" ").append(*metadataText);
  return Entry{priority(event.level), std::move(text)};
}

namespace {

oslog::EntryType entryType(int priority) {
  switch (priority) {
    case LOG_DEBUG:
      return oslog::EntryType::debug;
    case LOG_INFO:
      return oslog::EntryType::info;
    case LOG_ERR:
      return oslog::EntryType::error;
    case LOG_CRIT:
      return oslog::EntryType::fault;
    default:
      return oslog::EntryType::defaultType;
  }
}

}  // namespace

void OSLogHandler::log(const LogEvent& event) {
  const Entry sent = entry(event);
  // Priorities masked out with setlogmask(3) are not sent.
  if ((::setlogmask(0) & LOG_MASK(sent.priority)) == 0) return;
  {
    std::lock_guard lock(systemLogMutex);
    const char* identity = lastingIdentity(subsystem_);
    if (identity != openedIdentity) {
      ::openlog(identity, LOG_PID, LOG_USER);
      openedIdentity = identity;
    }
    ::syslog(sent.priority, "%s: %s", category_.c_str(), sent.text.c_str());
  }
  // The host's syslog may keep nothing; the platform's own `log` tool reads this.
  oslog::append(entryType(sent.priority), subsystem_, category_, sent.text);
}

}  // namespace ContainerLog
