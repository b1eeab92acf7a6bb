// Watches a sandbox's processes until they exit and reports each exit to the
// callback registered for the process. Every tracked process gets a thread of
// its own that waits for it; a failed wait or a failed report becomes an exit
// with code -1, so whoever waits on the process always hears of its end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "Vantrel/ExitStatus.h"

namespace RuntimeClient {

class ExitMonitor {
 public:
  // May throw; may be called from any thread.
  using ExitCallback = std::function<void(const std::string& id, const Vantrel::ExitStatus& status)>;
  // Returns when the process has exited; may throw. A stop request asks it to
  // give up (by throwing).
  using WaitHandler = std::function<Vantrel::ExitStatus(std::stop_token stop)>;

  explicit ExitMonitor(std::optional<ContainerLog::Logger> log = std::nullopt);
  // Asks every tracking thread to stop and waits for them all.
  ~ExitMonitor();
  ExitMonitor(const ExitMonitor&) = delete;
  ExitMonitor& operator=(const ExitMonitor&) = delete;

  // invalidState when `id` is already registered.
  void registerProcess(const std::string& id, ExitCallback onExit);
  // Starts waiting in the background. invalidState when `id` is not
  // registered or already tracked (even when that tracking has finished).
  void track(const std::string& id, WaitHandler waitingOn);
  // Asks the tracking of `id` to stop and forgets `id`; the id may then be
  // registered again at once.
  void stopTracking(const std::string& id);

 private:
  struct Task;

  void runTracking(const std::string& id, const WaitHandler& waitingOn, const ExitCallback& onExit,
                   std::stop_token stop);
  // Joins stopped tasks that have finished; called with mutex_ held.
  void reapRetired();

  std::mutex mutex_;
  std::map<std::string, ExitCallback> exitCallbacks_;
  std::map<std::string, std::shared_ptr<Task>> runningTasks_;
  // Tasks no longer tracked whose threads may still run; joined on reaping
  // or destruction so no thread outlives the monitor.
  std::vector<std::shared_ptr<Task>> retired_;

  std::mutex logMutex_;
  std::optional<ContainerLog::Logger> log_;
};

}  // namespace RuntimeClient
