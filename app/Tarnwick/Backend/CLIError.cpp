/*
 * Builds the error value: each construction draws a fresh id, and wrap turns "pull" and "timed
 * out" into "pull: timed out".
 */
#include "Tarnwick/Backend/CLIError.h"

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"

CLIError::CLIError(std::string command, std::string message, std::int32_t exitCode)
    : id(VantrelExtras::randomUUIDText()),
      command(std::move(command)),
      message(std::move(message)),
      exitCode(exitCode) {}

CLIError CLIError::wrap(const std::string& command, const std::exception_ptr& error) {
  return CLIError(command, command + ": " + describeError(error));
}
