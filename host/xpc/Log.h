// The stand-in's own log: errors about peers go to standard error, never to
// standard output, which belongs to the program using the stand-in.
#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace xpc {

spdlog::logger& log();

}  // namespace xpc
