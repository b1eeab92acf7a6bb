// Serialises whole critical sections between threads. Waiters are woken one
// at a time in the order they queued; the lock is not handed over, so a caller
// arriving between release and wake-up takes it first and the woken waiter
// queues again at the end.
#pragma once

#include <spdlog/logger.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "VantrelExtras/LogMetadata.h"

namespace VantrelExtras {

// The state a lock of either kind needs: busy flag and FIFO of waiters.
class LockState {
 public:
  // Waits (blocking) until the lock is free and takes it.
  void acquire(std::unique_lock<std::mutex>& guard);
  // Frees the lock and wakes the longest waiting caller, if any.
  void release(std::unique_lock<std::mutex>& guard);

  std::mutex mutex;

 private:
  struct Waiter {
    std::condition_variable wake;
    bool resumed = false;
  };
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

class AsyncLock {
 public:
  // Passed to each critical section: an operation taking one shows that its
  // caller holds the lock.
  struct Context {};

  explicit AsyncLock(std::shared_ptr<spdlog::logger> log = nullptr) : log_(std::move(log)) {}

  // Runs body(Context) while holding the lock and gives its result; an error
  // of the body passes through after the lock has been released. Not
  // reentrant.
  template <class Body>
  auto withLock(const std::optional<LogMetadata>& logMetadata, Body&& body)
      -> std::invoke_result_t<Body, Context> {
    {
      std::unique_lock guard(state_.mutex);
      log("acquiring lock", logMetadata);
      state_.acquire(guard);
      log("holding lock", logMetadata);
    }
    struct Release {
      AsyncLock& lock;
      const std::optional<LogMetadata>& metadata;
      ~Release() {
        std::unique_lock guard(lock.state_.mutex);
        lock.log("releasing lock", metadata);
        lock.state_.release(guard);
      }
    } release{*this, logMetadata};
    return std::forward<Body>(body)(Context{});
  }

  template <class Body>
  auto withLock(Body&& body) -> std::invoke_result_t<Body, Context> {
    return withLock(std::nullopt, std::forward<Body>(body));
  }

 private:
  void log(std::string_view message, const std::optional<LogMetadata>& metadata) {
    if (log_) logEvent(*log_, spdlog::level::debug, message, metadata.value_or(LogMetadata{}));
  }

  LockState state_;
  std::shared_ptr<spdlog::logger> log_;
};

// Owns one value and hands it, by reference, to one critical section at a time.
template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  template <class Body>
  auto withLock(Body&& body) -> std::invoke_result_t<Body, T&> {
    {
      std::unique_lock guard(state_.mutex);
      state_.acquire(guard);
    }
    struct Release {
      LockState& state;
      ~Release() {
        std::unique_lock guard(state.mutex);
        state.release(guard);
      }
    } release{state_};
    return std::forward<Body>(body)(value_);
  }

 private:
  LockState state_;
  T value_;
};

}  // namespace VantrelExtras
