/*
 * Walks the state root and clears away sandboxes whose owner process has gone. The record in each
 * directory names the owner and the resources to release, and the directory is deleted only after
 * those are gone, so that a later sweep can retry from the same record. Half-made directories have
 * no such check of a record: the pid in their name decides.
 */
#include "sandbox/Sweep.h"

#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "VantrelOS/WholeFile.h"
#include "sandbox/Cgroups.h"
#include "sandbox/GuestNetwork.h"
#include "sandbox/LoopDevice.h"
#include "sandbox/SandboxDirectory.h"

namespace sandbox {

namespace {

// The start time tells the owner from a later process that was given the same pid.
bool ownerRuns(pid_t pid, std::uint64_t startTime) {
  auto now = processStartTime(pid);
  return now && *now == startTime;
}

// ".building-<pid>-<id>": a directory its maker had not finished.
bool abandonedBuilding(const std::string& name) {
  const std::string prefix = ".building-";
  if (!name.starts_with(prefix)) return false;
  // In ".building-412-ab" the prefix is 10 characters long and the dash is found at 13, so the pid
  // is read from "412".
  const auto dash = name.find('-', prefix.size());
  if (dash == std::string::npos) return false;
  try {
    const auto pid = pid_t(std::stol(name.substr(prefix.size(), dash - prefix.size())));
    // The name holds no start time, so a reused pid keeps the directory until a sweep finds that
    // pid free.
    return !processStartTime(pid).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

SweepReport sweepSandboxes(const std::filesystem::path& stateRoot, std::chrono::milliseconds limit) {
  SweepReport report;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(stateRoot, error)) {
    const auto name = entry.path().filename().string();
    if (!entry.is_directory(error)) continue;
    if (abandonedBuilding(name)) {
      removeSandboxDirectory(entry.path());
      continue;
    }
    if (name.starts_with(".")) continue;
    SandboxRecord record;
    try {
      record = SandboxRecord::decode(VantrelOS::readWholeFile(entry.path() / SandboxDirectory::recordName));
    } catch (const std::exception&) {
      continue;  // not ours, or being replaced right now
    }
    if (ownerRuns(record.ownerPid, record.ownerStartTime)) continue;

    // The limit is for one sandbox, not the whole sweep. If it is 20 s and the groups took 15, the
    // loop devices share the remaining 5.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto remaining = [&] {
      return std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(0));
    };
    std::vector<std::filesystem::path> groups(record.cgroups.begin(), record.cgroups.end());
    bool complete = removeGroups(groups, limit);
    removeHostLinks(record.hostLinks);
    // The detach stands left of the &&, so every device is tried even after an earlier failure.
    for (const auto& loop : record.loopDevices)
      complete = detachLoopDevice(loop.device, loop.backingFile, remaining()) && complete;
    if (complete) {
      removeSandboxDirectory(entry.path());
      report.removed.push_back(record.id);
    } else {
      std::vector<std::string> left;
      std::error_code ignored;
      for (const auto& group : groups)
        if (std::filesystem::exists(group, ignored)) left.push_back(group.string());
      // The backing file is compared because the device may since have been attached to another
      // file.
      for (const auto& loop : record.loopDevices)
        if (loopBackingFile(loop.device) == loop.backingFile) left.push_back(loop.device);
      spdlog::warn("sandbox {} of a process that ended could not be removed completely; still there: {}",
                   record.id, fmt::join(left, ", "));
      report.incomplete.push_back(record.id);
    }
  }
  return report;
}

void sweepOnce(const std::filesystem::path& stateRoot) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> swept;
  std::lock_guard lock(mutex);
  // The root is noted before the sweep and the lock is held throughout, so a second caller waits
  // for the first sweep and then returns.
  if (!swept.insert(stateRoot).second) return;
  sweepSandboxes(stateRoot);
}

}  // namespace sandbox
