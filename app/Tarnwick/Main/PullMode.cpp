// The pull mode: one image pulled through the platform, no progress shown.
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/Modes.h"

namespace Modes {

void pullMode(const std::string& reference) {
  try {
    ContainerService::pullImage(reference, {});
  } catch (...) {
    fail("pull", std::current_exception());
  }
  printLine("pull: ok — " + reference);
  exitProcess(0);
}

}  // namespace Modes
