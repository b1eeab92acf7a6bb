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

// The id mapping of a share whose owner keeps its ids in a guest of `ids`:
// a user namespace mapping only `uid` to the host id the guest's `uid` has,
// and `gid` likewise. An id-mapped mount reads a file's id through it as the
// namespace's own id, so the owner's files show as the guest's `uid` and
// `gid`, the guest's `uid` and `gid` write as the owner, and no other id is
// mapped either way. Throws std::system_error, and VZError
// (invalidVirtualMachineConfiguration) when an id lies outside the guest's.
VantrelOS::UniqueDescriptor makeOwnerMapping(const GuestIds& ids, uid_t uid, gid_t gid);

}  // namespace sandbox
