// Mounts the host side makes for a guest inside its user namespace, where
// the kernel mounts no block filesystem: detached mounts (new mount API)
// that the guest attaches with move_mount.
#pragma once

#include <string>

#include "VantrelOS/UniqueDescriptor.h"

namespace sandbox {

// A detached mount of the filesystem on `device` (a loop device of the
// sandbox), its ids those of the guest's user namespace, never honouring
// device nodes. `flags` are mount(2) flags (MS_RDONLY, MS_NOSUID, ...);
// `data` the filesystem's comma-separated options. Throws std::system_error.
VantrelOS::UniqueDescriptor mountDisk(const std::string& device, const std::string& type, bool readOnly,
                                      unsigned long flags, const std::string& data, int userNamespace);

}  // namespace sandbox
