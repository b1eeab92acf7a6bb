/*
 * Nested virtualization counts as supported when this process may read and write /dev/kvm.
 */
#include "sandbox/BootLoader.h"

#include <unistd.h>

namespace sandbox {

bool VZGenericPlatformConfiguration::isNestedVirtualizationSupported() {
  return ::access("/dev/kvm", R_OK | W_OK) == 0;
}

}  // namespace sandbox
