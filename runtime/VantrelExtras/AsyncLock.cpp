/*
 * Keeps a busy flag and a waiter queue, both guarded by the mutex the caller already holds.
 */
#include "VantrelExtras/AsyncLock.h"

namespace VantrelExtras {

void LockState::acquire(std::unique_lock<std::mutex>& guard) {
  while (busy_) {
    auto waiter = std::make_shared<Waiter>();
    queue_.push_back(waiter);
    waiter->wake.wait(guard, [&] { return waiter->resumed; });
  }
  busy_ = true;
}

void LockState::release(std::unique_lock<std::mutex>&) {
  busy_ = false;
  if (queue_.empty()) {
    std::deque<std::shared_ptr<Waiter>>().swap(queue_);
    return;
  }
  auto first = std::move(queue_.front());
  queue_.pop_front();
  // Set before the notify because the waiter's predicate tests it, which filters out spurious
  // wake-ups.
  first->resumed = true;
  first->wake.notify_one();
}

}  // namespace VantrelExtras
