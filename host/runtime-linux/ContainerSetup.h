// How the records a container is described by (its configuration, its
// filesystems, its processes) become the runtime library's settings.
#pragma once

#include <map>
#include <string>

#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxProcessConfiguration.h"
#include "Vantrel/Mount.h"

namespace runtimelinux {

// Block devices and volumes are attached as disks, virtiofs directories
// shared, a tmpfs made by the guest.
Vantrel::Mount mountOf(const ContainerResource::Filesystem& filesystem);

// The executable followed by the arguments, the environment as given, the
// user by name or by ids. The streams are left for the caller to set.
// VantrelError invalidArgument for an unknown resource limit.
Vantrel::LinuxProcessConfiguration processOf(const ContainerResource::ProcessConfiguration& process);

// The container's root filesystem, read-only when the configuration says so.
Vantrel::Mount rootMountOf(const ContainerResource::ContainerConfiguration& configuration,
                           const ContainerResource::Filesystem& rootFilesystem);

// The default capability sets with `capAdd` added and `capDrop` taken away,
// in bounding, effective and permitted. "ALL" in `capAdd` starts from every
// capability, in `capDrop` from none; a capability named in both lists is
// dropped unless the drop list is "ALL" alone. VantrelError invalidArgument
// for an unknown name.
Vantrel::LinuxCapabilities capabilitiesOf(const std::vector<std::string>& capAdd,
                                          const std::vector<std::string>& capDrop);

// The container's resources, hostname, sysctls, mounts (after the default
// ones, with /dev/shm of the configured size), published sockets, resolver
// settings, masked and read-only paths, capabilities and init choice;
// `dynamicEnv` is added to the init process's environment. Networks are the
// caller's.
void configure(Vantrel::LinuxContainer::Configuration& settings,
               const ContainerResource::ContainerConfiguration& configuration,
               const std::map<std::string, std::string>& dynamicEnv);

}  // namespace runtimelinux
