// Sends each event to the system log through syslog(3), at the priority that
// matches its level, with the handler's or the event's metadata appended,
// and to the platform's own system log (host/oslog), which `log` reads. In
// syslog the label is the entry's identity (with the process id) and the
// category leads its text: "<label>[<pid>]: <category>: <message> [key=value]".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ContainerLog/LogHandler.h"

namespace ContainerLog {

class OSLogHandler : public LogHandler {
 public:
  struct Entry {
    int priority;  // a syslog(3) level: LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_ERR or LOG_CRIT
    std::string text;
  };

  // `label` is the subsystem and `category` the category of the log entries.
  OSLogHandler(std::string label, std::string category);

  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<OSLogHandler>(*this); }
  void log(const LogEvent& event) override;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // trace and debug: LOG_DEBUG; info: LOG_INFO; notice and warning: LOG_NOTICE
  // (the log's default level); error: LOG_ERR; critical: LOG_CRIT.
  static int priority(LogLevel level);

  // The priority and text sent for an event.
  Entry entry(const LogEvent& event) const;

  // "[key=value]" per entry, joined with blanks; absent for an empty map.
  static std::optional<std::string> formatted(const Metadata& metadata);

 protected:
  void metadataChanged() override { formattedMetadata_ = formatted(metadata()); }

 private:
  std::string subsystem_;
  std::string category_;
  std::optional<std::string> formattedMetadata_;
};

}  // namespace ContainerLog
