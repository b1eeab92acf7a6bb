// The kernel's out-of-memory reports about one container. The sandboxes
// share the host's kernel, so what a guest kernel would write to a boot log
// is found on the host: in the kernel's log, whose "oom-kill:" lines name the
// memory cgroup of the killed task (the container's group inside its
// sandbox ends in "/container/<id>"), and, while the container's groups
// still exist, in their memory controller's kill counters.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace OOMReports {

// Kernel lines about the container's out-of-memory kills, oldest first: the
// "oom-kill:" lines whose task cgroup is the container's, each followed by
// the kernel's "Killed process" line for that task, then one line for a
// kill counter that is above zero. Empty when nothing is known or readable.
std::vector<std::string> kernelLines(const std::string& containerId);

// The same over given sources: kernel log records as /dev/kmsg gives them
// ("<prefix>;<text>") and the memory hierarchies' mount points.
std::vector<std::string> kernelLines(const std::string& containerId,
                                     const std::vector<std::string>& kmsgRecords,
                                     const std::vector<std::filesystem::path>& memoryHierarchies);

// The kills the memory controller counted in one group: "oom_kill" of
// memory.events (unified hierarchy) or of memory.oom_control (v1); 0 when
// neither says.
long killCount(const std::filesystem::path& group);

}  // namespace OOMReports
