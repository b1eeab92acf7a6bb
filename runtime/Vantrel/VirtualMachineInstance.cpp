/*
 * Provides the fallbacks for backends that lack an optional ability. Pausing, resuming and
 * hotplugging throw, while the registration and release calls return quietly, so shared code can
 * make them on any backend.
 */
#include "Vantrel/VirtualMachineInstance.h"

#include "VantrelError/VantrelError.h"

namespace Vantrel {

void VirtualMachineInstance::pause() {
  throw VantrelError(VantrelError::Code::unsupported, "pause");
}

void VirtualMachineInstance::resume() {
  throw VantrelError(VantrelError::Code::unsupported, "resume");
}

AttachedFilesystem VirtualMachineInstance::hotplug(const Mount&, const std::string&) {
  throw VantrelError(VantrelError::Code::unsupported, "hotplug not supported");
}

void VirtualMachineInstance::registerMounts(const std::string&, const AttachedFilesystem&,
                                            const std::vector<Mount>&) {}

void VirtualMachineInstance::releaseHotplug(const std::string&) {}

// A normal return does not show that anything was shared, as this default ignores the mounts.
void VirtualMachineInstance::hotplugVirtioFS(const std::vector<Mount>&, const std::string&) {}

void VirtualMachineInstance::releaseVirtioFS(const std::string&) {}

}  // namespace Vantrel
