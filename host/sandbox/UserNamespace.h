// The user namespace of a sandbox: the guest's ids mapped to the platform's
// unprivileged range, so that the guest's root holds its capabilities over
// the sandbox's own namespaces only.
#pragma once

#include "VantrelOS/UniqueDescriptor.h"
#include "sandbox/Settings.h"

namespace sandbox {

// A new user namespace mapping ids 0 to count-1 to the range, held by the
// returned descriptor (of /proc/<pid>/ns/user). Throws std::system_error.
VantrelOS::UniqueDescriptor makeUserNamespace(const GuestIds& ids);

}  // namespace sandbox
