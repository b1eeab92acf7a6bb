// The directory of one sandbox under the state root: its record ("sandbox.json"),
// its vsock sockets ("vsock/") and the mount point of its root ("root/").
// The record names the process that owns the sandbox and every resource a
// boot holds, written before the resource is taken, so that a sweep after a
// crash knows what to remove.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct SandboxRecord {
  struct LoopDevice {
    std::string device;       // "/dev/loopN"
    std::string backingFile;  // as the kernel reports it
  };

  std::string id;
  pid_t ownerPid = 0;
  std::uint64_t ownerStartTime = 0;  // in clock ticks since boot, from /proc
  std::string kernel;                // the kernel file the boot checked
  std::uint64_t kernelSize = 0;
  std::vector<std::string> cgroups;  // group directories, parents before children
  std::vector<LoopDevice> loopDevices;
  std::vector<std::string> hostLinks;  // host ends of veth pairs

  std::string encode() const;
  // Throws std::runtime_error for text that is not a record.
  static SandboxRecord decode(const std::string& text);
};

// The start time of a running process, none when it does not exist or has
// ended (a zombie not yet waited for included).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Removes a sandbox directory's own entries and then the directory; a
// mount point that is not empty (something is mounted on it) is kept, and
// with it the directory.
void removeSandboxDirectory(const std::filesystem::path& path);

class SandboxDirectory {
 public:
  // Makes "<root>/<id>" with its record naming this process as owner; the
  // directory appears complete or not at all. Throws std::system_error.
  SandboxDirectory(const std::filesystem::path& root, std::string id);
  // Removes the directory with everything in it.
  ~SandboxDirectory();
  SandboxDirectory(const SandboxDirectory&) = delete;
  SandboxDirectory& operator=(const SandboxDirectory&) = delete;

  const std::string& id() const { return record_.id; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path vsockDirectory() const { return path_ / "vsock"; }
  std::filesystem::path vsockSocket() const { return vsockDirectory() / "vsock"; }
  std::filesystem::path rootMountPoint() const { return path_ / "root"; }

  const SandboxRecord& record() const { return record_; }
  // Replaces the record on disk; throws std::system_error.
  void save(const SandboxRecord& record);

  static constexpr const char* recordName = "sandbox.json";

 private:
  std::filesystem::path path_;
  SandboxRecord record_;
};

}  // namespace sandbox
