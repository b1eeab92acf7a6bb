// The control groups of one sandbox: on a host with the full unified
// hierarchy one group there, otherwise one group in each of the memory, cpu,
// pids, devices and freezer hierarchies. Groups are made under a parent of
// our own, which is made when missing and removed when it is left empty; no
// other group is ever written to or removed.
//
// The groups are delegated to the guest's root (their directories and the
// files that move processes belong to it), so that the guest makes groups
// of its own below them; the sandbox's limits stay the host's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sandbox {

class CgroupSet {
 public:
  struct Limits {
    std::int64_t cpus = 1;
    std::uint64_t memoryBytes = 0;
    std::int64_t pids = 0;  // 0: no limit
    // The devices the guest may use, as the v1 devices controller takes
    // them ("c 1:3 rwm"); every other device is denied.
    std::vector<std::string> allowedDevices;
  };
  struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
  };

  // The group directories a sandbox would get, parents before children.
  static std::vector<std::filesystem::path> plannedPaths(const std::string& parent, const std::string& id);

  // Makes the groups and sets their limits. Throws std::system_error.
  CgroupSet(const std::string& parent, const std::string& id, const Limits& limits, const Owner& guestRoot);
  // Ends every process left in the groups and removes them (see removeGroups).
  ~CgroupSet();
  CgroupSet(const CgroupSet&) = delete;
  CgroupSet& operator=(const CgroupSet&) = delete;

  void addProcess(pid_t pid);
  // Freezes or thaws every process of the sandbox and waits until the kernel
  // reports it done, at most `limit`. Throws std::system_error (ETIMEDOUT).
  void freeze(std::chrono::milliseconds limit);
  void thaw(std::chrono::milliseconds limit);
  // The processes in the sandbox's groups.
  std::vector<pid_t> processes() const;

 private:
  std::vector<std::filesystem::path> groups_;  // the sandbox's own, one per hierarchy
  std::filesystem::path freezer_;
  bool unified_ = false;
};

// Ends the processes of the given group directories and of every group the
// guest made below them (thawing frozen ones first), waits at most `limit`
// for them to go, removes the groups, deepest first, and then their parent
// directories when they are empty. Missing groups are skipped. False when a
// group could not be removed in time.
bool removeGroups(const std::vector<std::filesystem::path>& groups, std::chrono::milliseconds limit);

}  // namespace sandbox
