// A container's filesystems on the guest's disks (its volumes), mounted for
// it before its first process is made. The kernel mounts no block
// filesystem inside the guest's user namespace, so the host side of the
// sandbox mounts each one; the agent attaches it at a staging directory of
// its own and the container binds it from there, which a user namespace may
// do. Once the container has made its mounts the staging goes: the
// container's own mount holds the filesystem from then on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "VantrelOCI/Runtime/Spec.h"

namespace vsock {
class HostServiceClient;
}

namespace agent {

class StagedDisks {
 public:
  // Mounts every mount of `spec` whose source is a block device at a
  // directory below `staging`, and makes it in `spec` a bind mount of that
  // directory with the same options. Throws RPCError; what was staged by
  // then is undone.
  StagedDisks(vsock::HostServiceClient& host, const std::filesystem::path& staging, VantrelOCI::Spec& spec);
  // Detaches the staged mounts and removes their directories.
  ~StagedDisks();
  StagedDisks(const StagedDisks&) = delete;
  StagedDisks& operator=(const StagedDisks&) = delete;

  bool empty() const { return mounted_.empty(); }

 private:
  void undo() noexcept;

  std::filesystem::path staging_;
  std::vector<std::filesystem::path> mounted_;
};

}  // namespace agent
