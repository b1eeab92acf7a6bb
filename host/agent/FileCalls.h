// The filesystem calls: mounts, directories, files, status and the
// whole-filesystem controls.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "GuestPath.h"

namespace vsock {
class HostServiceClient;
}

namespace agent {

// A "virtiofs" mount names a shared directory by its tag; in a sandbox the
// share is a directory under this one, mounted from there by binding.
inline constexpr const char* guestShareRoot = "/dev/virtiofs";

// Makes the mount point (a directory) when missing and mounts. A block
// filesystem is mounted by the host side of the sandbox when there is one
// (`host`), which does so for the guest's own disks only.
void mountInGuest(vsock::HostServiceClient* host, const std::string& type, const std::string& source,
                  const std::string& destination, const std::vector<std::string>& options);
void unmountInGuest(const std::string& path, int flags);
void makeDirectory(const std::string& path, bool all, mode_t permissions);

struct WriteFlags {
  bool createParentDirectories = false;
  bool append = false;
  bool createIfMissing = false;
};
// Writes the data at the path; the mode applies to a file it creates.
void writeGuestFile(const GuestPath& path, const std::string& data, const WriteFlags& flags, mode_t mode);

// The status of the path (a final link followed within its root). Throws
// RPCError(notFound) when nothing is there.
struct ::stat statGuestPath(const GuestPath& path);

enum class FilesystemControl { freeze, thaw, trim };
// The bytes a trim discarded; 0 for freeze and thaw. In a sandbox the host
// side does it, for filesystems on the guest's own disks only: a share is
// the host's filesystem, and freezing it would stop the host's writers.
std::uint64_t controlFilesystem(vsock::HostServiceClient* host, const std::string& path,
                                FilesystemControl control);

// A std::system_error as the call's status: ENOENT as notFound, EEXIST as
// alreadyExists, EACCES/EPERM/EROFS as permissionDenied, EINVAL as
// invalidArgument, anything else as internal.
[[noreturn]] void rethrowAsStatus(const std::system_error& error);

}  // namespace agent
