/*
 * Shares one logger among threads and brackets an operation with an enter and an exit line.
 * operation() asks admits() first; if the level is filtered out, neither callback runs and the
 * Bracket stays silent. The lock is taken anew for each line, so lines of concurrent operations
 * can interleave.
 */
#include "Services/ContainerImagesService/Server/OperationLog.h"

namespace ContainerImagesService {

using ContainerLog::LogLevel;
using ContainerLog::Metadata;

ServiceLog::ServiceLog(ContainerLog::Logger logger, std::string service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

bool ServiceLog::admits(LogLevel level) const {
  std::lock_guard lock(mutex_);
  return logger_.logLevel() <= level;
}

void ServiceLog::write(LogLevel level, std::string message, std::optional<Metadata> metadata) {
  std::lock_guard lock(mutex_);
  logger_.log(level, std::move(message), std::move(metadata));
}

ServiceLog::Bracket ServiceLog::operation(LogLevel level, const std::function<Metadata()>& enter,
                                          const std::function<Metadata()>& exit) {
  if (!admits(level)) return Bracket(*this, level, std::nullopt);
  Metadata entered = enter();
  // Both callbacks run before the operation starts, so the exit metadata cannot hold its result.
  Metadata leaving = exit ? exit() : entered;
  write(level, service_ + ": enter", std::move(entered));
  return Bracket(*this, level, std::move(leaving));
}

ServiceLog::Bracket::~Bracket() {
  if (exit_) log_.write(level_, log_.service_ + ": exit", std::move(*exit_));
}

std::string listText(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i ? ", \"" : "\"") + elements[i] + "\"";
  return text + "]";
}

}  // namespace ContainerImagesService
