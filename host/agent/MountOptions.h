// Mount options as mount(2) takes them: the flag words turned into flags,
// propagation words into propagation changes, everything else into the
// filesystem's data text; and mounting by those rules with the mount API
// that works on descriptors (a new mount is made detached, given its
// attributes, then attached), so that every step acts on the new mount
// itself and never on whatever a path leads to.
#pragma once

#include <string>
#include <vector>

namespace vsock {
class HostServiceClient;
}

namespace agent {

struct MountOptions {
  unsigned long flags = 0;        // the flags the options turn on
  unsigned long cleared = 0;      // the flags they turn off by name ("rw", "suid", ...)
  unsigned long propagation = 0;  // MS_SHARED, MS_PRIVATE, ... with MS_REC
  bool bind = false;
  bool recursive = false;
  std::string data;

  // Throws RPCError(invalidArgument) for an option with a comma in it.
  static MountOptions parse(const std::vector<std::string>& options);
};

// Mounts `source` of `type` on the existing directory or file `target` (a
// descriptor, O_PATH will do; `targetName` says which in errors). A bind mount happens for type "bind", or
// for any type with "bind" or "rbind" among the options; it keeps the flags of its source that the options do
// not name (a user namespace cannot drop flags locked on the source), and "ro" makes it read-only, with every
// mount below it for "rbind". Throws std::system_error with the failing step.
void mountFilesystem(const std::string& type, const std::string& source, int target,
                     const std::string& targetName, const std::vector<std::string>& options);
// The same on a target named by its path.
void mountFilesystem(const std::string& type, const std::string& source, const std::string& target,
                     const std::vector<std::string>& options);

// Whether the path names a block device (the guest's own disks are such).
bool isBlockDevice(const std::string& path);
// Mounts the filesystem on a block device through the host side of the
// sandbox (the kernel mounts none inside the guest's user namespace) and
// attaches it at `target`. Throws std::system_error.
void mountDiskThroughHost(vsock::HostServiceClient& host, const std::string& type, const std::string& source,
                          const std::string& target, const std::vector<std::string>& options);

}  // namespace agent
