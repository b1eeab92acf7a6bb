/*
 * Confines a sandbox's processes in cgroups, on a v2 (unified) host or on v1 hierarchies. The
 * layout is detected once and then decides which paths, limit files and freezer files are used.
 * Constructing a CgroupSet makes the groups, writes their limits and only then hands them to the
 * guest's root; processes are added afterwards, and can be frozen, thawed or listed. Destruction
 * goes through removeGroups, which kills whatever is still inside, because the kernel does not
 * remove a group that holds processes.
 */
#include "sandbox/Cgroups.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "VantrelOS/WholeFile.h"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path cgroupRoot = "/sys/fs/cgroup";
// The v1 hierarchies a sandbox joins; "freezer" is needed to pause it.
const std::vector<std::string> controllers{"memory", "cpu", "pids", "devices", "freezer"};
// In microseconds. The quota is this times the CPU count, so 2 CPUs may use 200000 of every
// 100000, written as "200000 100000" in cpu.max.
constexpr std::uint64_t cpuPeriod = 100000;

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// When unified is true, mounts stays empty, so code that looks up a controller there must be on
// the v1 path.
struct Layout {
  bool unified = false;
  std::map<std::string, std::filesystem::path> mounts;  // v1: controller to its hierarchy's mount point
};

// Only a cgroup2 filesystem at the root itself counts as unified. A host that mounts v2 elsewhere
// beside v1 hierarchies is handled as v1.
Layout detectLayout() {
  Layout layout;
  struct statfs status {};
  if (::statfs(cgroupRoot.c_str(), &status) == 0 && status.f_type == CGROUP2_SUPER_MAGIC) {
    layout.unified = true;
    return layout;
  }
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> <super options>"
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    before >> id >> parent >> device >> root >> mountPoint;
    std::istringstream after(line.substr(separator + 3));
    std::string type, source, superOptions;
    after >> type >> source >> superOptions;
    if (type != "cgroup") continue;
    std::istringstream options(superOptions);
    std::string option;
    // Controllers mounted together share one mount point: super options "rw,cpu,cpuacct" record
    // that path for "cpu", and the other words match nothing. The first mount found for a
    // controller is kept.
    while (std::getline(options, option, ','))
      if (std::find(controllers.begin(), controllers.end(), option) != controllers.end())
        layout.mounts.emplace(option, mountPoint);
  }
  return layout;
}

// Detected on first use and kept for the life of the process, so later mounts go unnoticed.
const Layout& layout() {
  static const Layout detected = detectLayout();
  return detected;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The kernel judges a value when it is written. Flushing makes that happen here, where a refusal
  // can still be reported, rather than in the stream's destructor, which would swallow it.
  file.flush();
  if (!file) fail(errno ? errno : EIO, "cannot write " + path.string());
}

// An unreadable file reads as empty, so a group that has just vanished looks like one without
// processes.
std::string readFile(const std::filesystem::path& path) {
  try {
    return VantrelOS::readWholeFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<pid_t> processesOf(const std::filesystem::path& group) {
  std::vector<pid_t> pids;
  std::istringstream text(readFile(group / "cgroup.procs"));
  pid_t pid = 0;
  while (text >> pid) pids.push_back(pid);
  return pids;
}

// Makes the directory; its parent is made first (another sandbox may remove
// an empty parent at the same moment, so that is retried once).
void makeGroup(const std::filesystem::path& group) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(group.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
      fail(errno, "cannot make " + group.parent_path().string());
    // A group that already exists is an error, not reused: two sandboxes can't end up sharing one.
    // Only ENOENT, the parent having gone, leads to the second attempt.
    if (::mkdir(group.c_str(), 0755) == 0) return;
    if (errno != ENOENT) fail(errno, "cannot make " + group.string());
  }
  fail(ENOENT, "cannot make " + group.string());
}

// Adds the controllers to a subtree_control file, writing only those missing.
void enableControllers(const std::filesystem::path& group) {
  const auto enabled = readFile(group / "cgroup.subtree_control");
  for (const char* controller : {"memory", "cpu", "pids"}) {
    std::istringstream words(enabled);
    std::set<std::string> present{std::istream_iterator<std::string>(words), {}};
    if (!present.contains(controller))
      writeFile(group / "cgroup.subtree_control", std::string("+") + controller);
  }
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. Pauses double from 200 microseconds (400, 800, up to 12800) and then stay at 20
// milliseconds.
template <class Done>
void waitUntil(const Done& done, std::chrono::milliseconds limit, const std::string& what) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  while (!done()) {
    if (Clock::now() >= deadline) fail(ETIMEDOUT, what);
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

// While a v1 group is still "FREEZING" it matches neither state, and nor does an unreadable file,
// so the caller keeps waiting.
bool frozenNow(const std::filesystem::path& freezer, bool unified, bool wanted) {
  if (unified) {
    const auto events = readFile(freezer / "cgroup.events");
    return events.find(wanted ? "frozen 1" : "frozen 0") != std::string::npos;
  }
  const auto state = readFile(freezer / "freezer.state");
  return state.starts_with(wanted ? "FROZEN" : "THAWED");
}

// SIGKILL does not end a process in a frozen v1 group until it is thawed. Errors are ignored,
// since the group may be disappearing.
void thawIfFrozen(const std::filesystem::path& group) {
  std::error_code ignored;
  if (std::filesystem::exists(group / "freezer.state", ignored)) {
    std::ofstream(group / "freezer.state") << "THAWED";
  } else if (std::filesystem::exists(group / "cgroup.freeze", ignored)) {
    std::ofstream(group / "cgroup.freeze") << "0";
  }
}

void delegate(const std::filesystem::path& group, const CgroupSet::Owner& owner) {
  // The empty entry stands for the directory itself, which lets the guest make groups below it.
  // The limit files are not listed and keep their owner. Entries that this cgroup version lacks
  // are skipped through ENOENT.
  for (const char* entry : {"", "cgroup.procs", "tasks", "cgroup.threads", "cgroup.subtree_control"}) {
    const auto path = *entry ? group / entry : group;
    if (::chown(path.c_str(), owner.uid, owner.gid) != 0 && errno != ENOENT)
      fail(errno, "cannot hand " + path.string() + " to the guest");
  }
}

// The groups below `group`, deepest first.
std::vector<std::filesystem::path> groupsBelow(const std::filesystem::path& group) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(group, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_directory(error) && !entry->is_symlink(error)) found.push_back(entry->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return found;
}

}  // namespace

std::vector<std::filesystem::path> CgroupSet::plannedPaths(const std::string& parent, const std::string& id) {
  if (layout().unified) return {cgroupRoot / parent / id};
  std::vector<std::filesystem::path> paths;
  for (const auto& controller : controllers) {
    auto found = layout().mounts.find(controller);
    if (found == layout().mounts.end()) continue;
    auto path = found->second / parent / id;
    // Controllers sharing a hierarchy give the same path. It must be listed once, as making the
    // group a second time would fail with EEXIST.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

CgroupSet::CgroupSet(const std::string& parent, const std::string& id, const Limits& limits,
                     const Owner& guestRoot)
    : unified_(layout().unified) {
  if (!unified_)
    for (const auto& controller : controllers)
      if (!layout().mounts.contains(controller))
        fail(ENOTSUP, "the cgroup controller " + controller + " is not mounted");
  // The destructor does not run for a constructor that throws, so the groups made so far are
  // removed in the handler.
  try {
    for (const auto& group : plannedPaths(parent, id)) {
      if (unified_) {
        // A v2 group gets its memory, cpu and pids files only if its parent enables those
        // controllers, so they are enabled from the root downwards before the group is made.
        enableControllers(cgroupRoot);
        if (::mkdir(group.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
          fail(errno, "cannot make " + group.parent_path().string());
        enableControllers(group.parent_path());
      }
      makeGroup(group);
      // Recorded only once made, so a failure never kills or removes a group that belonged to
      // someone else.
      groups_.push_back(group);
    }
    if (unified_) {
      const auto& group = groups_.front();
      writeFile(group / "memory.max", std::to_string(limits.memoryBytes));
      writeFile(group / "cpu.max",
                std::to_string(std::uint64_t(limits.cpus) * cpuPeriod) + " " + std::to_string(cpuPeriod));
      if (limits.pids > 0) writeFile(group / "pids.max", std::to_string(limits.pids));
      freezer_ = group;
    } else {
      const auto leaf = [&](const std::string& controller) {
        return layout().mounts.at(controller) / parent / id;
      };
      writeFile(leaf("memory") / "memory.limit_in_bytes", std::to_string(limits.memoryBytes));
      writeFile(leaf("cpu") / "cpu.cfs_period_us", std::to_string(cpuPeriod));
      writeFile(leaf("cpu") / "cpu.cfs_quota_us", std::to_string(std::uint64_t(limits.cpus) * cpuPeriod));
      if (limits.pids > 0) writeFile(leaf("pids") / "pids.max", std::to_string(limits.pids));
      // Denying everything has to come first: "a" clears the whole list, including rules allowed
      // before it.
      writeFile(leaf("devices") / "devices.deny", "a");
      for (const auto& rule : limits.allowedDevices) writeFile(leaf("devices") / "devices.allow", rule);
      freezer_ = leaf("freezer");
    }
    for (const auto& group : groups_) delegate(group, guestRoot);
  } catch (...) {
    removeGroups(groups_, std::chrono::seconds(5));
    throw;
  }
}

CgroupSet::~CgroupSet() {
  removeGroups(groups_, std::chrono::seconds(20));
}

// On v1 the process has to join the group in each hierarchy, as every one enforces only its own
// controllers.
void CgroupSet::addProcess(pid_t pid) {
  for (const auto& group : groups_) writeFile(group / "cgroup.procs", std::to_string(pid));
}

// The write only asks for the freeze; the kernel completes it later. A timeout throws ETIMEDOUT
// and leaves the request in place.
void CgroupSet::freeze(std::chrono::milliseconds limit) {
  writeFile(freezer_ / (unified_ ? "cgroup.freeze" : "freezer.state"), unified_ ? "1" : "FROZEN");
  waitUntil([&] { return frozenNow(freezer_, unified_, true); }, limit, "freezing " + freezer_.string());
}

void CgroupSet::thaw(std::chrono::milliseconds limit) {
  writeFile(freezer_ / (unified_ ? "cgroup.freeze" : "freezer.state"), unified_ ? "0" : "THAWED");
  waitUntil([&] { return frozenNow(freezer_, unified_, false); }, limit, "thawing " + freezer_.string());
}

// On v1 a process appears in several groups; the set reports it once, in ascending order.
std::vector<pid_t> CgroupSet::processes() const {
  std::set<pid_t> all;
  for (const auto& group : groups_)
    for (pid_t pid : processesOf(group)) all.insert(pid);
  return {all.begin(), all.end()};
}

// Returns whether everything was gone before the limit. Groups that don't exist are skipped, so
// with none present the first pass already succeeds.
bool removeGroups(const std::vector<std::filesystem::path>& groups, std::chrono::milliseconds limit) {
  std::vector<std::filesystem::path> present;
  std::error_code ignored;
  for (const auto& group : groups) {
    if (!std::filesystem::is_directory(group, ignored)) continue;
    for (auto& below : groupsBelow(group)) present.push_back(std::move(below));
    present.push_back(group);
  }
  // Deepest first, so that a group is empty of groups when it is removed;
  // the sandbox's own come after those the guest made below them.
  std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& group : present) thawIfFrozen(group);

  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  bool removed = false;
  // Each pass kills what it finds, and removal is tried only on a pass that finds no process. New
  // processes forked meanwhile are caught by the next pass, and a group that is still busy at
  // rmdir sets removed back to false for another try. At least one pass runs, even with a limit of
  // zero.
  while (!removed) {
    std::set<pid_t> left;
    for (const auto& group : present)
      for (pid_t pid : processesOf(group)) left.insert(pid);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    removed = left.empty();
    if (removed)
      for (const auto& group : present)
        if (::rmdir(group.c_str()) != 0 && errno != ENOENT) removed = false;
    if (removed || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  // Parents go too once nothing else is in them; a busy parent stays. An
  // owner killed between making a parent and its group left the parent alone.
  for (const auto& group : groups) ::rmdir(group.parent_path().c_str());
  return removed;
}

}  // namespace sandbox
