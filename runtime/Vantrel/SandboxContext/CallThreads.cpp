/*
 * Hands work to a waiting thread if one is free, or else to a new detached thread that then serves
 * the queue. One mutex guards the queue, the counts and the stop flag, and the destructor waits
 * until `live_` is zero.
 */
#include "Vantrel/SandboxContext/CallThreads.h"

#include <system_error>
#include <thread>

namespace Vantrel::SandboxContext {

CallThreads::~CallThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  arrived_.notify_all();
  ended_.wait(lock, [&] { return live_ == 0; });
}

bool CallThreads::run(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // `idle_` still counts threads that were notified but have not woken. With 2 idle and 1 queued
    // one is free; with 2 and 2 none is.
    if (queue_.size() < idle_) {
      queue_.push_back(std::move(work));
      arrived_.notify_one();
      return true;
    }
    ++live_;
  }
  try {
    std::thread([this, work = std::move(work)]() mutable {
      work();
      work = nullptr;
      serve();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    --live_;
    return false;  // the process or the system has no thread to give
  }
  return true;
}

void CallThreads::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (idle_ >= idleLimit_ || stopping_) break;
    ++idle_;
    arrived_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    // Frees what the work captured while the mutex is not held.
    work = nullptr;
    lock.lock();
  }
  --live_;
  ended_.notify_all();
}

CallThreads& CallThreads::shared() {
  static auto* threads = new CallThreads(16);
  return *threads;
}

}  // namespace Vantrel::SandboxContext
