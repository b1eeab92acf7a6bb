/*
 * Runs one thread per tracked process, which waits for the exit and hands the status to the
 * registered callback. An id is registered first, then tracked, and stopTracking() frees it for
 * reuse. Stopping does not wait: the task moves to a retired list and is joined by a later call
 * once its thread has finished, or by the destructor. One mutex guards the maps and the list, and
 * callbacks run without it.
 */
#include "Services/Runtime/Client/ExitMonitor.h"

#include <atomic>
#include <exception>
#include <thread>

#include "VantrelError/VantrelError.h"

namespace RuntimeClient {

// The flag is declared before the thread, so it is destroyed after the thread has been joined and
// the thread can still set it.
struct ExitMonitor::Task {
  std::atomic<bool> finished{false};
  std::jthread thread;
};

ExitMonitor::ExitMonitor(std::optional<ContainerLog::Logger> log) : log_(std::move(log)) {}

ExitMonitor::~ExitMonitor() {
  // Tasks are moved out under the lock but joined after it is released: a callback that is still
  // running may call back into the monitor, and would deadlock against a join made under mutex_.
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, task] : runningTasks_) tasks.push_back(std::move(task));
    runningTasks_.clear();
    for (auto& task : retired_) tasks.push_back(std::move(task));
    retired_.clear();
  }
  // Each jthread asks for a stop and joins as it goes.
  for (auto& task : tasks) task->thread = std::jthread();
}

void ExitMonitor::registerProcess(const std::string& id, ExitCallback onExit) {
  std::lock_guard lock(mutex_);
  reapRetired();
  if (exitCallbacks_.contains(id))
    throw VantrelError(VantrelError::Code::invalidState, "ExitMonitor already setup for process " + id);
  exitCallbacks_.emplace(id, std::move(onExit));
}

void ExitMonitor::track(const std::string& id, WaitHandler waitingOn) {
  std::lock_guard lock(mutex_);
  reapRetired();
  const auto callback = exitCallbacks_.find(id);
  if (callback == exitCallbacks_.end())
    throw VantrelError(VantrelError::Code::invalidState, "ExitMonitor not setup for process " + id);
  if (runningTasks_.contains(id))
    throw VantrelError(VantrelError::Code::invalidState,
                       "already have a running task tracking process " + id);
  // The thread gets a bare pointer to its task, not a share of it. A share could make the thread
  // the last owner, which would then destroy its own jthread. The callback is copied, so erasing
  // the registration does not affect a running wait.
  auto task = std::make_shared<Task>();
  task->thread = std::jthread([this, id, waitingOn = std::move(waitingOn), onExit = callback->second,
                               task = task.get()](std::stop_token stop) {
    runTracking(id, waitingOn, onExit, stop);
    task->finished = true;
  });
  // The lock is held since before the thread started, so a callback that fires at once and calls
  // stopTracking() blocks until this entry exists.
  runningTasks_.emplace(id, std::move(task));
}

void ExitMonitor::stopTracking(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (const auto task = runningTasks_.find(id); task != runningTasks_.end()) {
    task->second->thread.request_stop();
    // Retired instead of joined, because the caller may be this task's own callback, and a thread
    // cannot join itself.
    retired_.push_back(std::move(task->second));
    runningTasks_.erase(task);
  }
  exitCallbacks_.erase(id);
  reapRetired();
}

void ExitMonitor::reapRetired() {
  std::erase_if(retired_, [](const std::shared_ptr<Task>& task) {
    // The flag is set as the thread's last step, so the join below is brief even though mutex_ is
    // held.
    if (!task->finished) return false;
    task->thread.join();
    return true;
  });
}

void ExitMonitor::runTracking(const std::string& id, const WaitHandler& waitingOn, const ExitCallback& onExit,
                              std::stop_token stop) {
  try {
    const auto status = waitingOn(stop);
    // Inside the try on purpose of the -1 rule: if the callback throws on the real status, it is
    // called a second time with -1.
    onExit(id, status);
    return;
  } catch (...) {
    const auto failure = std::current_exception();
    if (log_) {
      std::lock_guard lock(logMutex_);
      log_->error("WaitHandler for " + id + " threw error " + describeError(failure));
    }
  }
  // A second failure is swallowed, since an exception leaving a thread's function would terminate
  // the program.
  try {
    onExit(id, Vantrel::ExitStatus(-1));
  } catch (...) {
  }
}

}  // namespace RuntimeClient
