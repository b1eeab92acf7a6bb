// Races an operation against a time limit. The operation runs on its own
// thread with a stop token; on expiry (or when the caller's own stop token is
// triggered) the token is signalled, the call waits for the operation to end,
// drops its result and throws CancellationError. The limit is measured on the
// monotonic clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "VantrelExtras/CancellationError.h"

namespace VantrelExtras {

class Timeout {
 public:
  Timeout() = delete;

  template <class Rep, class Period, class Operation>
  static auto run(std::chrono::duration<Rep, Period> limit, Operation&& operation,
                  std::stop_token callerStop = {}) -> std::invoke_result_t<Operation, std::stop_token> {
    using Result = std::invoke_result_t<Operation, std::stop_token>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

    struct Outcome {
      std::mutex mutex;
      std::condition_variable changed;
      bool finished = false;
      bool callerCancelled = false;
      std::optional<Stored> value;
      std::exception_ptr error;
    } outcome;

    std::jthread worker([&](std::stop_token stop) {
      std::optional<Stored> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<Result>) {
          operation(stop);
          value.emplace(true);
        } else {
          value.emplace(operation(stop));
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard guard(outcome.mutex);
      outcome.value = std::move(value);
      outcome.error = error;
      outcome.finished = true;
      outcome.changed.notify_all();
    });

    std::stop_callback onCallerStop(callerStop, [&] {
      std::lock_guard guard(outcome.mutex);
      outcome.callerCancelled = true;
      outcome.changed.notify_all();
    });

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock guard(outcome.mutex);
    const bool finishedInTime = outcome.changed.wait_until(guard, deadline, [&] {
      return outcome.finished || outcome.callerCancelled;
    }) && outcome.finished;
    if (!finishedInTime) {
      // The timer won: cancel the operation and wait for it to end.
      guard.unlock();
      worker.request_stop();
      worker.join();
      throw CancellationError();
    }
    guard.unlock();
    worker.join();
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<Result>) return std::move(*outcome.value);
  }

  template <class Operation>
  static auto run(std::uint32_t seconds, Operation&& operation, std::stop_token callerStop = {}) {
    return run(std::chrono::seconds(seconds), std::forward<Operation>(operation), std::move(callerStop));
  }
};

}  // namespace VantrelExtras
