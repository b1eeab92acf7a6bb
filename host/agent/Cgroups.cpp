/*
 * Learns from /proc/self/cgroup whether the guest has one unified hierarchy or separate v1 ones,
 * mounts them, and makes, fills and removes container groups below the tops marked as owned.
 * CgroupLayout::mount comes first: ContainerGroups walks its result and keeps a reference to it.
 * Cgroups paths pass through relativeGroupPath before they are joined to a mount point.
 * directories_ records the groups as they are made, and add, processes and remove work from that
 * record. Limits are written while the groups are built, before add can move a process in.
 */
#include "Cgroups.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

namespace fs = std::filesystem;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

namespace {

// One line of /proc/self/cgroup: "<id>:<controllers>:<path>".
struct MembershipLine {
  std::string controllers;
  bool unified = false;
};

// "4:cpu,cpuacct:/x" gives controllers "cpu,cpuacct"; "0::/" gives none and is the unified
// hierarchy. "1:name=systemd:/" is a v1 hierarchy without controllers. A file that cannot be read
// gives no lines, which mount treats as unified only.
std::vector<MembershipLine> membership() {
  std::vector<MembershipLine> lines;
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    lines.push_back({controllers, line.substr(0, first) == "0" && controllers.empty()});
  }
  return lines;
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The flush matters: the kernel refuses a bad value at the write itself, which the stream would
// otherwise put off to its destructor, where the error is lost.
void writeControlFile(const fs::path& file, const std::string& value) {
  std::ofstream out(file);
  out << value;
  out.flush();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "writing " + file.string());
}

// The components of a cgroups path, refused when one would climb out.
fs::path relativeGroupPath(const std::string& cgroupsPath) {
  fs::path relative;
  for (const auto& part : fs::path(cgroupsPath)) {
    const auto text = part.string();
    // "/a//b/./c/" becomes "a/b/c". Dropping the root is essential: joining an absolute path to a
    // mount point would replace the mount point.
    if (text.empty() || text == "/" || text == ".") continue;
    if (text == "..")
      throw RPCError(StatusCode::invalidArgument, "cgroups path climbs out: '" + cgroupsPath + "'");
    relative /= part;
  }
  if (relative.empty()) throw RPCError(StatusCode::invalidArgument, "empty cgroups path");
  return relative;
}

}  // namespace

// Compares whole names: "cpu,cpuacct" has "cpu" but not "cpua". The empty controller matches only
// the hierarchy with the empty name.
bool CgroupLayout::Hierarchy::has(const std::string& controller) const {
  if (controller.empty()) return name.empty();
  std::stringstream names(name);
  for (std::string one; std::getline(names, one, ',');)
    if (one == controller) return true;
  return false;
}

CgroupLayout CgroupLayout::mount(const fs::path& base) {
  std::vector<Hierarchy> hierarchies;
  bool anyV1 = false;
  for (const auto& line : membership()) anyV1 = anyV1 || !line.unified;
  if (!anyV1) {
    // Only the unified hierarchy: it is mounted on the base itself.
    if (::mount("cgroup2", base.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return {{}, true};
    // Only the true top lacks cgroup.type.
    const bool owned = present(base / "cgroup.type");
    if (owned) {
      // A group with processes hands no controllers down, so the agent
      // leaves the top for a group of its own.
      std::error_code ignored;
      fs::create_directories(base / "revovid", ignored);
      // A failed move is tolerated: the agent then stays in the top group, and limits that need
      // controllers from there fail later in makeGroups.
      try {
        writeControlFile(base / "revovid" / "cgroup.procs", std::to_string(::getpid()));
      } catch (const std::system_error&) {
      }
    }
    hierarchies.push_back({"", base, owned});
    return {std::move(hierarchies), true};
  }
  ::mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755");
  for (const auto& line : membership()) {
    if (line.unified || line.controllers.empty()) continue;
    const bool named = line.controllers.rfind("name=", 0) == 0;
    const std::string name = named ? line.controllers.substr(5) : line.controllers;
    const fs::path mountPoint = base / name;
    std::error_code ignored;
    fs::create_directories(mountPoint, ignored);
    // A named hierarchy has no controllers, and the kernel wants "none" said for that:
    // "name=systemd" is mounted on base/systemd with "none,name=systemd".
    const std::string options = named ? "none," + line.controllers : line.controllers;
    if (::mount("cgroup", mountPoint.c_str(), "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) !=
        0)
      continue;
    // Only the true top of a hierarchy shows cgroup.sane_behavior.
    const bool owned = !present(mountPoint / "cgroup.sane_behavior");
    if (!owned) ::umount2(mountPoint.c_str(), MNT_DETACH);
    // Kept in the list even when unmounted, so that foreignHierarchies can name it; the code that
    // writes groups skips it by its owned flag.
    hierarchies.push_back({name, mountPoint, owned});
  }
  return {std::move(hierarchies), false};
}

std::vector<std::string> CgroupLayout::foreignHierarchies() const {
  std::vector<std::string> names;
  for (const auto& hierarchy : hierarchies_)
    if (!hierarchy.owned) names.push_back(hierarchy.name.empty() ? "unified" : hierarchy.name);
  return names;
}

std::optional<fs::path> CgroupLayout::directory(const std::string& controller,
                                                const std::string& cgroupsPath) const {
  for (const auto& hierarchy : hierarchies_) {
    if (!hierarchy.owned) continue;
    // The unified hierarchy answers for whatever controller is asked. The path is only computed:
    // the group need not exist.
    if (unified_ || hierarchy.has(controller)) return hierarchy.mountPoint / relativeGroupPath(cgroupsPath);
  }
  return std::nullopt;
}

ContainerGroups::ContainerGroups(const CgroupLayout& layout, const std::string& cgroupsPath,
                                 const std::optional<VantrelOCI::LinuxResources>& resources)
    : layout_(layout), path_(cgroupsPath) {
  try {
    makeGroups(layout, resources);
  } catch (...) {
    // Nothing of a container whose groups could not be made stays behind.
    remove();
    throw;
  }
}

void ContainerGroups::makeGroups(const CgroupLayout& layout,
                                 const std::optional<VantrelOCI::LinuxResources>& resources) {
  const auto& cgroupsPath = path_;
  const auto relative = relativeGroupPath(cgroupsPath);
  for (const auto& hierarchy : layout.hierarchies()) {
    if (!hierarchy.owned) continue;
    const auto directory = hierarchy.mountPoint / relative;
    if (layout.unified()) {
      // Controllers reach a group only when every parent hands them down.
      fs::path parent = hierarchy.mountPoint;
      // For "a/b" this enables controllers in the top, makes a, enables them in a, then makes b.
      // The last group's own subtree_control is left alone, so it can still hold processes.
      for (const auto& part : relative) {
        const auto available = readControlFile(parent / "cgroup.controllers");
        std::stringstream words(available);
        std::string enable;
        for (std::string word; words >> word;)
          if (word == "memory" || word == "cpu" || word == "pids" || word == "io") enable += "+" + word + " ";
        // Only controllers the parent offers are named, since one it lacks would make the kernel
        // refuse the whole write.
        if (!enable.empty()) {
          try {
            writeControlFile(parent / "cgroup.subtree_control", enable);
          } catch (const std::system_error&) {
            // A group holding processes cannot hand controllers down; the
            // limits below then fail with a clear error of their own.
          }
        }
        parent /= part;
        fs::create_directories(parent);
      }
      directories_.push_back(directory);
    } else {
      fs::create_directories(directory);
      // Recorded as soon as it exists, so that a failure further down still lets the constructor's
      // remove() find it.
      directories_.push_back(directory);
      if (hierarchy.has("cpuset")) {
        // A cpuset group takes no process before it has processors and
        // nodes, each level from the one above.
        fs::path parent = hierarchy.mountPoint;
        for (const auto& part : relative) {
          const auto child = parent / part;
          for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
            // Values already set are kept. Going from the top down means the parent was filled in
            // the round before.
            if (readControlFile(child / file).find_first_not_of(" \n") == std::string::npos)
              writeControlFile(child / file, readControlFile(parent / file));
          }
          parent = child;
        }
      }
    }
  }
  if (!resources) return;
  const auto at = [&](const std::string& controller) { return layout.directory(controller, cgroupsPath); };
  // Zero and negative limits are skipped here and below, which leaves the group's default in
  // place.
  if (resources->memory && resources->memory->limit && *resources->memory->limit > 0) {
    const auto limit = std::to_string(*resources->memory->limit);
    if (const auto group = at("memory"))
      writeControlFile(*group / (layout.unified() ? "memory.max" : "memory.limit_in_bytes"), limit);
  }
  if (resources->cpu && resources->cpu->quota && *resources->cpu->quota > 0) {
    const auto quota = std::to_string(*resources->cpu->quota);
    // Both are in microseconds: a quota of 50000 with the default period is half a processor.
    // Without a quota the period is not written.
    const auto period = std::to_string(resources->cpu->period.value_or(100000));
    if (const auto group = at("cpu")) {
      if (layout.unified()) {
        writeControlFile(*group / "cpu.max", quota + " " + period);
      } else {
        writeControlFile(*group / "cpu.cfs_period_us", period);
        writeControlFile(*group / "cpu.cfs_quota_us", quota);
      }
    }
  }
  if (resources->pids && resources->pids->limit > 0) {
    if (const auto group = at("pids"))
      writeControlFile(*group / "pids.max", std::to_string(resources->pids->limit));
  }
}

// Under v1 a process belongs to one group per hierarchy, hence a write for each. BuiltinProcess
// calls this before it sends 'P', so the process is in its groups when its set-up goes on.
void ContainerGroups::add(pid_t pid) const {
  for (const auto& directory : directories_)
    writeControlFile(directory / "cgroup.procs", std::to_string(pid));
}

std::vector<pid_t> ContainerGroups::processes() const {
  std::vector<pid_t> pids;
  if (directories_.empty()) return pids;
  // One directory is enough, as add puts a process in all of them. Processes in groups further
  // below are not listed.
  std::stringstream lines(readControlFile(directories_.front() / "cgroup.procs"));
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

bool ContainerGroups::remove() const {
  bool removed = true;
  for (const auto& directory : directories_) {
    // A group is busy for a moment after its last process has gone.
    bool gone = false;
    for (int attempt = 0; attempt < 50 && !gone; ++attempt) {
      // rmdir alone removes a group, control files included. ENOENT counts as gone, so removing
      // twice succeeds. Fifty tries 20 ms apart wait about a second per directory.
      gone = ::rmdir(directory.c_str()) == 0 || errno == ENOENT;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    removed = removed && gone;
  }
  if (removed) removeEmptyParents(layout_, path_);
  return removed;
}

void removeEmptyParents(const CgroupLayout& layout, const std::string& cgroupsPath) {
  const auto relative = relativeGroupPath(cgroupsPath);
  for (const auto& hierarchy : layout.hierarchies()) {
    if (!hierarchy.owned) continue;
    // The parents made for the group, nearest first, while they are empty.
    for (auto parent = relative.parent_path(); !parent.empty() && parent != parent.root_path();
         parent = parent.parent_path()) {
      // For "a/b/c" this tries a/b, then a, and stops at the first that will not go, such as one
      // holding another container's group. The mount point itself is not tried.
      if (::rmdir((hierarchy.mountPoint / parent).c_str()) != 0) break;
    }
  }
}

// The trailing newline stays in the text; callers skip it themselves. An unreadable file looks the
// same as an empty one.
std::string readControlFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace agent
