// An unbounded stream of values between threads: producers push, one
// consumer takes until the stream is finished and drained.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace ContainerXPC {

template <class T>
class Channel {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      values_.push_back(std::move(value));
    }
    changed_.notify_one();
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // The next value; none once finished and empty.
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || !values_.empty(); });
    if (values_.empty()) return std::nullopt;
    T value = std::move(values_.front());
    values_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> values_;
  bool finished_ = false;
};

}  // namespace ContainerXPC
