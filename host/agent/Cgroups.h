// The control groups the agent may use. At start it mounts the guest's view
// of every hierarchy under /sys/fs/cgroup and keeps those whose top is the
// sandbox's own group (inside its cgroup namespace a hierarchy's true top
// shows files that only the top has); a hierarchy whose top is the host's is
// unmounted again and never written. Containers get their groups below the
// tops that are kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOCI/Runtime/LinuxResources.h"

namespace agent {

class CgroupLayout {
 public:
  struct Hierarchy {
    std::string name;  // "memory", "cpu,cpuacct", "systemd", or "" for the unified hierarchy
    std::filesystem::path mountPoint;
    bool owned = false;

    bool has(const std::string& controller) const;
  };

  // Mounts the hierarchies below `base`. Never throws: a hierarchy that
  // cannot be mounted is left out.
  static CgroupLayout mount(const std::filesystem::path& base = "/sys/fs/cgroup");
  // The layout of hierarchies already mounted (for tests of the parsing).
  CgroupLayout(std::vector<Hierarchy> hierarchies, bool unified)
      : hierarchies_(std::move(hierarchies)), unified_(unified) {}

  bool unified() const { return unified_; }
  const std::vector<Hierarchy>& hierarchies() const { return hierarchies_; }
  // The names of the hierarchies the agent may not write: an OCI runtime that
  // makes groups in every hierarchy cannot run while there are any.
  std::vector<std::string> foreignHierarchies() const;
  // The group directory of a cgroups path in the owned hierarchy holding the
  // controller ("" for the unified hierarchy); none when no such hierarchy is owned.
  std::optional<std::filesystem::path> directory(const std::string& controller,
                                                 const std::string& cgroupsPath) const;

 private:
  std::vector<Hierarchy> hierarchies_;
  bool unified_ = false;
};

// The groups of one container in every owned hierarchy.
class ContainerGroups {
 public:
  // Makes the groups (parents included) and applies the memory, CPU and
  // process-count limits. Throws std::system_error.
  ContainerGroups(const CgroupLayout& layout, const std::string& cgroupsPath,
                  const std::optional<VantrelOCI::LinuxResources>& resources);
  const std::string& path() const { return path_; }
  // Moves a process into every group. Throws std::system_error.
  void add(pid_t pid) const;
  // The processes in the groups, as the guest numbers them.
  std::vector<pid_t> processes() const;
  // Removes the groups once they are empty; false when one stayed.
  bool remove() const;

 private:
  void makeGroups(const CgroupLayout& layout, const std::optional<VantrelOCI::LinuxResources>& resources);

  const CgroupLayout& layout_;
  std::string path_;
  std::vector<std::filesystem::path> directories_;
};

// Removes the groups above a cgroups path's own group, in every owned
// hierarchy, as long as they are empty.
void removeEmptyParents(const CgroupLayout& layout, const std::string& cgroupsPath);

// Reads a whole small control file; empty when it cannot be read.
std::string readControlFile(const std::filesystem::path& file);

}  // namespace agent
