// The log of the XPC layer when its user gives none. It writes to standard
// error: standard output belongs to the results of the commands.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace ContainerXPC {

const std::shared_ptr<spdlog::logger>& defaultLog();

}  // namespace ContainerXPC
