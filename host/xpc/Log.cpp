/*
 * Creates the coloured stderr logger on the first call, or adopts one already registered as "xpc",
 * since spdlog throws on duplicate names.
 */
#include "xpc/Log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace xpc {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("xpc")) return existing;
    return spdlog::stderr_color_mt("xpc");
  }();
  return *logger;
}

}  // namespace xpc
