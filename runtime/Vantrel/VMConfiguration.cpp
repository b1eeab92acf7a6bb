/*
 * Turns VM states into words for messages, such as the one start() throws.
 */
#include "Vantrel/VMConfiguration.h"

namespace Vantrel {

const char* describe(VirtualMachineInstanceState state) {
  switch (state) {
    case VirtualMachineInstanceState::starting:
      return "starting";
    case VirtualMachineInstanceState::running:
      return "running";
    case VirtualMachineInstanceState::stopped:
      return "stopped";
    case VirtualMachineInstanceState::stopping:
      return "stopping";
    case VirtualMachineInstanceState::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "unknown";
}

}  // namespace Vantrel
