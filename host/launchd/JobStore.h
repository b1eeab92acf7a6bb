// Where jobs keep their state: one directory per loaded job under
// <runtime directory>/launchd/jobs, holding the job's property list, its
// lock file (held by the job's supervisor for as long as the job is loaded)
// and its state file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace launchd {

struct JobState {
  pid_t supervisor = 0;
  pid_t pid = 0;                      // 0 while the job has no process
  std::optional<int> lastExitStatus;  // nothing before the first exit
  unsigned long runs = 0;             // how many times a start was attempted
};

class JobStore {
 public:
  // The store of this user's domain, creating its directories (mode 0700).
  static JobStore open();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path jobDirectory(const std::string& label) const { return root_ / "jobs" / label; }

  // Takes the store-wide lock that serialises loading and unloading; the
  // lock is released when the descriptor closes.
  VantrelOS::UniqueDescriptor lockStore() const;

  // Whether a supervisor holds the job's lock.
  bool isLoaded(const std::string& label) const;
  // The labels of every loaded job, sorted.
  std::vector<std::string> loadedLabels() const;

  std::optional<JobState> readState(const std::string& label) const;
  // Replaces the state file in one step (written beside and renamed).
  static void writeState(const std::filesystem::path& jobDirectory, const JobState& state);

 private:
  explicit JobStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace launchd
