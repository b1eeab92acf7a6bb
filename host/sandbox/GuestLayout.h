// Where a sandbox's guest finds what a virtual machine's devices give it.
// The backend mounts a tmpfs at /dev holding the device nodes, and under it:
// - the vsock socket directory (see vsock::guestSocketPath);
// - each directory-sharing device at "<shareRoot>/<device tag>", a device with
//   several directories holding each at "<shareRoot>/<device tag>/<share tag>";
// - each block device as "/dev/vd<letter>", in configuration order.
#pragma once

#include <string_view>

namespace sandbox {

inline constexpr std::string_view guestVsockDirectory = "/dev/hvsock";
inline constexpr std::string_view guestShareRoot = "/dev/virtiofs";

}  // namespace sandbox
