/*
 * Builds the shared logger once, on first use, and hands out that same logger on later calls.
 */
#include "ContainerXPC/DefaultLog.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace ContainerXPC {

const std::shared_ptr<spdlog::logger>& defaultLog() {
  static const auto log =
      std::make_shared<spdlog::logger>("ContainerXPC", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return log;
}

}  // namespace ContainerXPC
