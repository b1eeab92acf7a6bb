/*
 * Checks how Timeout::run bounds an operation that is handed a stop token. An operation that ends
 * in time has its value or exception passed on. When the limit expires or the caller's own token
 * is stopped, the operation's token is signalled and CancellationError is thrown once the
 * operation has returned. Atomic flags set at the end of the operations show that run waited for
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "VantrelExtras/Timeout.h"

using VantrelExtras::CancellationError;
using VantrelExtras::Timeout;
using namespace std::chrono_literals;

namespace {

// Blocks until the token is signalled; gives up (failing the test) after 30 s.
void waitForStop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::unique_lock guard(mutex);
  // The predicate stays false, so the wait ends through the stop request or after 30 s. Its result
  // is false either way, which is why the token itself is asked below.
  const bool stopped = changed.wait_for(guard, stop, 30s, [] { return false; });
  (void)stopped;
  EXPECT_TRUE(stop.stop_requested()) << "the operation was never cancelled";
}

}  // namespace

TEST(Timeout, OperationWithinTheLimitGivesItsValueWithoutWaitingOutTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Timeout::run(600u, [](std::stop_token) { return 42; }), 42);
  EXPECT_EQ(Timeout::run(10min, [](std::stop_token) { return std::string("done"); }), "done");
  bool ran = false;
  Timeout::run(600u, [&](std::stop_token) { ran = true; });
  EXPECT_TRUE(ran);
  // Far below the 10 minutes given above, so a run that sat out its limit would show here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(Timeout, ExpiryCancelsTheOperationAndThrowsOnceItHasEnded) {
  std::atomic<bool> ended{false};
  EXPECT_THROW(Timeout::run(50ms,
                            [&](std::stop_token stop) {
                              waitForStop(stop);
                              ended = true;
                              return 1;
                            }),
               CancellationError);
  EXPECT_TRUE(ended);
}

TEST(Timeout, OperationIgnoringCancellationDelaysTheErrorAndItsResultIsDropped) {
  std::atomic<bool> returned{false};
  EXPECT_THROW(Timeout::run(50ms,
                            [&](std::stop_token stop) {
                              waitForStop(stop);
                              // Carries on after being told to stop.
                              std::this_thread::sleep_for(100ms);
                              // Reached about 100 ms after the cancellation. Finding it true after
                              // the throw proves that run waited, although the 99 is lost to the
                              // CancellationError.
                              returned = true;
                              return 99;
                            }),
               CancellationError);
  EXPECT_TRUE(returned);
}

TEST(Timeout, ErrorBeforeTheLimitIsThrownUnchanged) {
  try {
    Timeout::run(600u, [](std::stop_token) -> int { throw std::out_of_range("operation failed"); });
    FAIL() << "expected the operation's error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "operation failed");
  }
}

TEST(Timeout, CancellingTheCallerCancelsTheOperation) {
  std::stop_source caller;
  std::atomic<bool> ended{false};
  // The request may arrive before run starts or while the operation waits; both must end in
  // CancellationError.
  std::jthread canceller([&] { caller.request_stop(); });
  EXPECT_THROW(Timeout::run(
                   600u,
                   [&](std::stop_token stop) {
                     waitForStop(stop);
                     ended = true;
                   },
                   caller.get_token()),
               CancellationError);
  EXPECT_TRUE(ended);
}
