#include "Tarnwick/Compose/ComposeExitCodes.h"

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <thread>

namespace Compose {

// One wait for a process's exit, shared by the thread that waits and the
// callers that ask for the status.
class ExitWait {
 public:
  void finish(std::optional<std::int32_t> status) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      status_ = status;
    }
    changed_.notify_all();
  }

  // A cancelled wait answers none at once; the process's later exit is
  // dropped.
  void cancel() { finish(std::nullopt); }

  std::optional<std::int32_t> await() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<std::int32_t> status_;
};

}  // namespace Compose

ComposeExitCodes& ComposeExitCodes::shared() {
  static ComposeExitCodes registry;
  return registry;
}

void ComposeExitCodes::registerProcess(const std::string& id,
                                       std::shared_ptr<Compose::ExitWaitable> process) {
  auto wait = std::make_shared<Compose::ExitWait>();
  // Shared, so that neither side frees it while the other still signals.
  auto begun = std::make_shared<std::latch>(1);
  // The waiting thread is detached: a process's wait cannot be interrupted,
  // and the thread owns what it uses (the process and the shared wait).
  std::thread([wait, process = std::move(process), begun] {
    begun->count_down();
    std::optional<std::int32_t> status;
    try {
      status = process->wait();
    } catch (...) {
      // A failed wait leaves the status unknown.
    }
    wait->finish(status);
  }).detach();
  begun->wait();

  std::shared_ptr<Compose::ExitWait> evicted;
  std::shared_ptr<Compose::ExitWait> replaced;
  {
    std::lock_guard lock(mutex_);
    if (auto found = waits_.find(id); found != waits_.end()) replaced = found->second;
    waits_[id] = wait;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    order_.push_back(id);
    if (order_.size() > capacity) {
      evicted = waits_.at(order_.front());
      waits_.erase(order_.front());
      order_.erase(order_.begin());
    }
  }
  if (replaced) replaced->cancel();
  if (evicted) evicted->cancel();
}

std::optional<std::int32_t> ComposeExitCodes::exitCode(const std::string& id) {
  std::shared_ptr<Compose::ExitWait> wait;
  {
    std::lock_guard lock(mutex_);
    const auto found = waits_.find(id);
    if (found == waits_.end()) return std::nullopt;
    wait = found->second;
  }
  return wait->await();
}

std::vector<std::string> ComposeExitCodes::order() const {
  std::lock_guard lock(mutex_);
  return order_;
}
