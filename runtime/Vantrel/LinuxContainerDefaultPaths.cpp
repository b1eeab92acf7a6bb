/*
 * Supplies the default lists of guest paths that a container hides or exposes read-only. Each call
 * builds a new vector, so a configuration can start from a list and edit it freely.
 */
#include "Vantrel/LinuxContainer.h"

namespace Vantrel {

std::vector<std::string> LinuxContainer::defaultMaskedPaths() {
  return {"/proc/asound",
          "/proc/acpi",
          "/proc/kcore",
          "/proc/keys",
          "/proc/latency_stats",
          "/proc/timer_list",
          "/proc/timer_stats",
          "/proc/sched_debug",
          "/proc/scsi",
          "/sys/firmware",
          "/sys/devices/virtual/powercap"};
}

std::vector<std::string> LinuxContainer::defaultReadonlyPaths() {
  return {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
}

}  // namespace Vantrel
