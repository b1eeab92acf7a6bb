// A guest path and the root it is to be resolved in. A path inside a
// container's root filesystem ("/run/container/<id>/rootfs/...") is resolved
// within that root, the way the container itself sees it: its symbolic links
// and ".." never lead out of it, and while the container runs, the mounts it
// made (its volumes, binds and tmpfs) are where it sees them. Any other path
// is resolved from "/".
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "VantrelOS/UniqueDescriptor.h"

namespace agent {

// Opens the root of a running container as its processes see it; none when
// it runs no process.
using ContainerRootOpener =
    std::function<std::optional<VantrelOS::UniqueDescriptor>(const std::string& containerID)>;
// Set by the owner of the containers' processes for as long as it lives;
// without one, container paths resolve in the root filesystem's directory.
void setContainerRootOpener(ContainerRootOpener opener);

class GuestPath {
 public:
  // Throws RPCError(invalidArgument) for a path that is not absolute.
  explicit GuestPath(const std::string& path);

  const std::string& text() const { return text_; }
  const std::string& root() const { return root_; }
  // Relative to the root; "." for the root itself.
  const std::string& inside() const { return inside_; }
  // The path of the parent directory; the root for the root itself.
  GuestPath parent() const;
  // The last component; empty for the root.
  std::string name() const;

  VantrelOS::UniqueDescriptor openRoot() const;
  // openat2 below the root; throws std::system_error with the errno.
  VantrelOS::UniqueDescriptor open(int flags, mode_t mode = 0) const;
  // Makes the directory and its missing parents with `mode`; an existing
  // directory is fine. Throws std::system_error.
  void createDirectories(mode_t mode) const;

 private:
  GuestPath(std::string text, std::string root, std::string inside, std::string container);
  std::string text_;
  std::string root_;
  std::string inside_;
  std::string container_;  // the container whose root this is; empty for "/"
};

}  // namespace agent
