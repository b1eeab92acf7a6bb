/*
 * Checks that AsyncLock and AsyncMutex run one body at a time, serve waiters in queue order,
 * release when a body throws, and log each stage at debug level. The queueing test uses those log
 * lines as its synchronisation: it waits on the recording sink for a message before taking the
 * next step. Results gathered by threads are read after those threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogSink.h"
#include "VantrelExtras/AsyncLock.h"

using VantrelExtras::AsyncLock;
using VantrelExtras::AsyncMutex;

namespace {

// The caller keeps its own pointer to the sink, so it can watch the messages while the lock owns
// the logger.
std::shared_ptr<spdlog::logger> loggerAt(spdlog::level::level_enum level,
                                         std::shared_ptr<testsupport::RecordingLogSink> sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_level(level);
  return logger;
}

// A gate that a body waits behind until the test opens it.
class Gate {
 public:
  void open() {
    // Setting the flag under the mutex stops it from changing between a waiter's check and its
    // sleep, which would lose the notification.
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock guard(mutex_);
    // The predicate makes a call after open() return at once and guards against spurious wakeups.
    changed_.wait(guard, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace

TEST(AsyncLock, WakesQueuedWaitersInTheOrderTheyQueued) {
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  // Debug level is required: at info the messages awaited below would not be written.
  AsyncLock lock(loggerAt(spdlog::level::debug, sink));
  Gate gate;
  std::vector<int> order;

  std::jthread holder([&] {
    lock.withLock(VantrelExtras::LogMetadata{{"id", "0"}}, [&](AsyncLock::Context) {
      order.push_back(0);
      gate.wait();
    });
  });
  sink->waitFor("holding lock id=0");

  std::vector<std::jthread> waiters;
  for (int id = 1; id <= 3; ++id) {
    // The id is copied because the loop variable moves on while the thread is still queued.
    waiters.emplace_back([&, id] {
      lock.withLock(VantrelExtras::LogMetadata{{"id", std::to_string(id)}},
                    [&](AsyncLock::Context) { order.push_back(id); });
    });
    // "acquiring lock" is logged under the lock's state, right before the
    // waiter joins the queue, so once seen the waiter is queued.
    sink->waitFor("acquiring lock id=" + std::to_string(id));
  }
  gate.open();
  holder.join();
  // Destroying each jthread joins it, so all writes to order are finished before it is compared.
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncLock, BodiesNeverOverlap) {
  AsyncLock lock;
  AsyncMutex<int> mutex(0);
  // Each lock has its own counter, since one thread in a lock body and another in a mutex body at
  // the same moment is allowed.
  std::atomic<int> insideLock{0};
  std::atomic<int> insideMutex{0};
  std::atomic<bool> overlapped{false};
  int lockCount = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          lock.withLock([&](AsyncLock::Context) {
            // fetch_add returns the previous value, so anything but 0 means another body was
            // already inside. The yield below widens the window for an overlap to show.
            if (insideLock.fetch_add(1) != 0) overlapped = true;
            // A plain int on purpose: the lock is its sole protection, and 4 threads times 500
            // rounds must give exactly 2000.
            ++lockCount;
            std::this_thread::yield();
            insideLock.fetch_sub(1);
          });
          mutex.withLock([&](int& value) {
            if (insideMutex.fetch_add(1) != 0) overlapped = true;
            value += 1;
            std::this_thread::yield();
            insideMutex.fetch_sub(1);
          });
        }
      });
    }
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(lockCount, 2000);
  EXPECT_EQ(mutex.withLock([](int& value) { return value; }), 2000);
}

TEST(AsyncLock, ThrowingBodyReleasesTheLockAndTheErrorPassesUnchanged) {
  AsyncLock lock;
  AsyncMutex<std::string> mutex("before");
  EXPECT_THROW(lock.withLock([](AsyncLock::Context) -> int { throw std::out_of_range("body"); }),
               std::out_of_range);
  EXPECT_THROW(mutex.withLock([](std::string& value) {
    // Changed before the throw to show that nothing is rolled back; the last line of the test
    // still reads "changed".
    value = "changed";
    throw std::invalid_argument("body");
  }),
               std::invalid_argument);
  // Both are free again; a held lock would wait for ever here.
  EXPECT_EQ(lock.withLock([](AsyncLock::Context) { return 7; }), 7);
  EXPECT_EQ(mutex.withLock([](std::string& value) { return value; }), "changed");
}

TEST(AsyncLock, LogsAcquireHoldReleaseOnlyAtDebugLevel) {
  struct Case {
    spdlog::level::level_enum level;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {spdlog::level::debug, {"acquiring lock a=1 b=x", "holding lock a=1 b=x", "releasing lock a=1 b=x"}},
      {spdlog::level::trace, {"acquiring lock a=1 b=x", "holding lock a=1 b=x", "releasing lock a=1 b=x"}},
      {spdlog::level::info, {}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<testsupport::RecordingLogSink>();
    AsyncLock lock(loggerAt(c.level, sink));
    // The pairs are given as b then a but expected as a then b, so the output is ordered by key.
    lock.withLock(VantrelExtras::LogMetadata{{"b", "x"}, {"a", "1"}}, [](AsyncLock::Context) {});
    EXPECT_EQ(sink->lines(), c.expected) << spdlog::level::to_string_view(c.level).data();
  }
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  AsyncLock lock(loggerAt(spdlog::level::debug, sink));
  lock.withLock([](AsyncLock::Context) {});
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"acquiring lock", "holding lock", "releasing lock"}));
}

TEST(AsyncMutex, ChangeIsSeenByTheNextBody) {
  AsyncMutex<std::vector<int>> mutex({1});
  mutex.withLock([](std::vector<int>& value) { value.push_back(2); });
  // The braced list is built before the assignment, so back() still reads 2 from the old contents
  // {1, 2}, giving {2, 3}.
  mutex.withLock([](std::vector<int>& value) { value = {value.back(), 3}; });
  EXPECT_EQ(mutex.withLock([](std::vector<int>& value) { return value; }), (std::vector<int>{2, 3}));
}
