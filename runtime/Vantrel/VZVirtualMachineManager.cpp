/*
 * Fills in a VM configuration from two sources, the caller's request and the manager's own
 * settings, and builds an instance from it. No state changes between calls, so one manager can
 * make many VMs.
 */
#include "Vantrel/VZVirtualMachineManager.h"

#include <unistd.h>

#include <algorithm>

#include "Vantrel/VZVirtualMachineInstance.h"

namespace Vantrel {

namespace {

// When the online count cannot be read, sysconf gives -1 and the limit falls to one CPU.
std::int64_t activeProcessorCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? count : 1;
}

std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
}

}  // namespace

std::shared_ptr<VirtualMachineInstance> VZVirtualMachineManager::create(const VMCreationConfig& config) {
  const auto& c = config.configuration();
  return std::make_shared<VZVirtualMachineInstance>(
      logger_, [&](VZVirtualMachineInstance::Configuration& edit) {
        // The smaller value wins: a request for 8 CPUs on a host with 4 online gives 4, with no
        // error to the caller.
        edit.cpus = std::min(c.cpus, activeProcessorCount());
        edit.memoryInBytes = std::min(c.memoryInBytes, physicalMemory());
        edit.rosetta = rosetta_;
        edit.nestedVirtualization = c.nestedVirtualization || nestedVirtualization_;
        edit.mountsByID = c.mountsByID;
        edit.interfaces = c.interfaces;
        edit.extensions = c.extensions;
        edit.kernel = kernel_;
        edit.initialFilesystem = initialFilesystem_;
        if (c.bootLog) edit.bootLog = c.bootLog;
      });
}

}  // namespace Vantrel
