/*
 * Collects evidence that the kernel killed processes of a container for lack of memory. Kernel log
 * records are matched first by control group and then by process id; after that the kill counters
 * of the container's group are looked up in the mounted hierarchies. The short kernelLines()
 * supplies the live log and mounts to the longer one, which works on whatever records and paths it
 * is given. Sources that cannot be opened add nothing to the result.
 */
#include "Tarnwick/Backend/OOMReports.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace OOMReports {

namespace {

namespace fs = std::filesystem;

// Whole records of the kernel's ring buffer, read without waiting; at most
// `limit` of them (the buffer itself is bounded too).
std::vector<std::string> readKernelLog(std::size_t limit = 100000) {
  std::vector<std::string> records;
  const int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return records;
  std::string record(8192, '\0');
  while (records.size() < limit) {
    // Each read of /dev/kmsg returns one record. At the end of the buffer the non-blocking read
    // fails with EAGAIN, which ends the loop.
    const auto count = ::read(fd, record.data(), record.size());
    if (count < 0 && errno == EPIPE) continue;  // overwritten while reading: go on with the next
    if (count <= 0) break;
    records.emplace_back(record.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  return records;
}

// The mount points of the memory controller: a v1 "memory" hierarchy and the
// unified hierarchy.
std::vector<fs::path> memoryHierarchies() {
  std::vector<fs::path> mounts;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // The number of optional fields before " - " varies, so the two halves are parsed apart: the
    // mount point is the fifth field of the first, and the type, source and options open the
    // second.
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream before(line.substr(0, separator));
    std::istringstream after(line.substr(separator + 3));
    std::string skip, mountPoint, type, source, options;
    before >> skip >> skip >> skip >> skip >> mountPoint;
    after >> type >> source >> options;
    // The added commas make the option match whole: "rw,memory" becomes ",rw,memory,", while an
    // option that merely contains the word does not match.
    if (type == "cgroup2" ||
        (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos))
      mounts.emplace_back(mountPoint);
  }
  return mounts;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The value after "<key> " on a line of a flat keyed file.
long keyedValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string name;
  long value = 0;
  // Reads name and number pairs and stops at the first pair that does not fit; a missing key gives
  // 0, the same as no kills.
  while (lines >> name >> value)
    if (name == key) return value;
  return 0;
}

// The text of a /dev/kmsg record: after the first ";", up to the line end.
std::string recordText(const std::string& record) {
  const auto start = record.find(';');
  auto text = start == std::string::npos ? record : record.substr(start + 1);
  // Cuts off the continuation lines that may follow the message in a record.
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

std::string fieldValue(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  // Without a further comma the count becomes very large and substr() runs to the end. From
  // "task_memcg=/a/b,pid=42,uid=0" the key "pid" gives "42".
  return line.substr(start, line.find(',', start) - start);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The container's groups below `hierarchy`: <parent>/<sandbox>/container/<id>.
std::vector<fs::path> containerGroups(const fs::path& hierarchy, const std::string& containerId) {
  std::vector<fs::path> groups;
  // Takes the errors of opening a directory, so a hierarchy or parent that cannot be opened is
  // passed over.
  std::error_code error;
  for (const auto& parent : fs::directory_iterator(hierarchy, error)) {
    if (!parent.is_directory(error)) continue;
    for (const auto& sandbox : fs::directory_iterator(parent.path(), error)) {
      const auto group = sandbox.path() / "container" / containerId;
      if (fs::is_directory(group, error)) groups.push_back(group);
    }
  }
  return groups;
}

}  // namespace

long killCount(const fs::path& group) {
  std::error_code error;
  // The unified hierarchy counts kills in memory.events, the v1 controller in memory.oom_control;
  // both use the key "oom_kill".
  if (fs::exists(group / "memory.events", error))
    return keyedValue(readFile(group / "memory.events"), "oom_kill");
  if (fs::exists(group / "memory.oom_control", error))
    return keyedValue(readFile(group / "memory.oom_control"), "oom_kill");
  return 0;
}

std::vector<std::string> kernelLines(const std::string& containerId,
                                     const std::vector<std::string>& kmsgRecords,
                                     const std::vector<fs::path>& hierarchies) {
  std::vector<std::string> lines;
  // The id serves as a path component and as the end of a group path, so it must be a single,
  // non-empty name.
  if (containerId.empty() || containerId.find('/') != std::string::npos) return lines;
  // The leading "/container/" makes the whole id match: "ab" does not match a group that ends in
  // "/container/xab".
  const std::string groupSuffix = "/container/" + containerId;
  // The "Killed process" message does not have its group checked, so it is accepted only for a pid
  // that an earlier oom-kill record tied to this container. This relies on the records being in
  // log order.
  std::set<std::string> killedPids;
  for (const auto& record : kmsgRecords) {
    const auto text = recordText(record);
    if (text.find("oom-kill:") != std::string::npos) {
      if (!endsWith(fieldValue(text, "task_memcg"), groupSuffix)) continue;
      killedPids.insert(fieldValue(text, "pid"));
      lines.push_back(text);
    } else if (const auto killed = text.find("Killed process ");
               killed != std::string::npos && text.find("Memory cgroup") != std::string::npos) {
      // 15 is the length of "Killed process "; from "Killed process 42 (java)" the pid read is
      // "42".
      std::istringstream rest(text.substr(killed + 15));
      std::string pid;
      rest >> pid;
      if (killedPids.contains(pid)) lines.push_back(text);
    }
  }
  for (const auto& hierarchy : hierarchies) {
    for (const auto& group : containerGroups(hierarchy, containerId)) {
      // The container's own group, else the sandbox's, whose limit is the one set.
      for (const auto& counted : {group, group.parent_path().parent_path()}) {
        // The first group with a positive count ends the search, so at most one counter line is
        // added. Going up two levels from <parent>/<sandbox>/container/<id> gives
        // <parent>/<sandbox>.
        if (const long kills = killCount(counted); kills > 0) {
          lines.push_back("Memory cgroup out of memory: " + std::to_string(kills) + " kill(s) counted in " +
                          counted.string());
          return lines;
        }
      }
    }
  }
  return lines;
}

std::vector<std::string> kernelLines(const std::string& containerId) {
  return kernelLines(containerId, readKernelLog(), memoryHierarchies());
}

}  // namespace OOMReports
