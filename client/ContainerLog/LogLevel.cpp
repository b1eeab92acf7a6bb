/*
 * Gives the lowercase word for a level; the views point to string literals and stay valid for the
 * whole process.
 */
#include "ContainerLog/LogLevel.h"

namespace ContainerLog {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "trace";
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::critical:
      return "critical";
  }
  // Reached for a value outside the enumerators.
  return "info";
}

}  // namespace ContainerLog
