// The system modes: start and stop of the platform's services.
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/SystemController.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/Modes.h"

namespace Modes {

// Any subcommand other than "start" takes the stop branch.
void systemMode(const std::string& subcommand) {
  try {
    if (subcommand == "start") {
      ContainerService::systemStart();
    } else {
      // The inner try gives a stop failure its "system stop" context before the outer handler
      // reports it; a start failure reaches that handler as it was thrown.
      try {
        SystemController::stop();
      } catch (...) {
        throw CLIError::wrap("system stop", std::current_exception());
      }
    }
  } catch (...) {
    fail("system " + subcommand, std::current_exception());
  }
  printLine("system " + subcommand + ": ok");
  exitProcess(0);
}

}  // namespace Modes
