/*
 * Checks how ExitMonitor follows a process: an id is registered with a callback, then tracked with
 * a wait handler, whose result reaches the callback from a tracking thread. Reports gathers those
 * calls under a lock and lets the test thread wait for them, while Recording keeps what the
 * monitor logs. The tests cover the order of calls the monitor insists on, the exit code -1 that
 * stands for a failed wait or callback, and a stop followed by a new registration of the same id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ContainerLog/LogHandler.h"
#include "ContainerLog/Logger.h"
#include "Services/Runtime/Client/ExitMonitor.h"
#include "VantrelError/VantrelError.h"

using RuntimeClient::ExitMonitor;
using namespace std::chrono_literals;

namespace {

struct Report {
  std::string id;
  std::int32_t exitCode;
  std::chrono::system_clock::time_point exitedAt;
};

// Collects the reports of one or more callbacks and lets a test wait for them.
class Reports {
 public:
  // The first `failures` calls throw, but only after storing their report, so waitFor() counts
  // them too. The counter sits behind a shared_ptr because std::function copies its target: all
  // copies then use up the same count. With 1, the first call throws and the second returns.
  ExitMonitor::ExitCallback callback(int failures = 0) {
    return [this, failures = std::make_shared<int>(failures)](const std::string& id,
                                                              const Vantrel::ExitStatus& status) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back({id, status.exitCode, status.exitedAt});
      }
      changed_.notify_all();
      if ((*failures)-- > 0) throw std::runtime_error("callback failed");
    };
  }
  // Gives up after 10 seconds and returns a copy of whatever has arrived, so callers check the
  // size or use at(). Reports that came in before the call count as well.
  std::vector<Report> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// Clones share one event vector, so what a copy of the logger writes still reaches the test.
class Recording : public ContainerLog::LogHandler {
 public:
  explicit Recording(std::shared_ptr<std::vector<ContainerLog::LogEvent>> events)
      : events_(std::move(events)) {}
  std::unique_ptr<ContainerLog::LogHandler> clone() const override {
    return std::make_unique<Recording>(events_);
  }
  void log(const ContainerLog::LogEvent& event) override { events_->push_back(event); }

 private:
  std::shared_ptr<std::vector<ContainerLog::LogEvent>> events_;
};

// Returns a text of its own when nothing is thrown, so a missing refusal shows up as a mismatch.
std::string invalidStateMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.isCode(VantrelError::Code::invalidState));
    return error.message;
  }
  return "no error";
}

// Finishes at once with a fixed time, one second after the epoch, so the reported exitedAt can be
// compared exactly.
ExitMonitor::WaitHandler exitsWith(std::int32_t code) {
  return [code](std::stop_token) {
    return Vantrel::ExitStatus(code, std::chrono::system_clock::time_point(1s));
  };
}

TEST(ExitMonitor, ReportsTheExitOnceAndRefusesMisuse) {
  ExitMonitor monitor;
  Reports reports;
  // Tracking needs a registered id, while stopping an unknown one is accepted quietly.
  EXPECT_EQ(invalidStateMessage([&] { monitor.track("p", exitsWith(3)); }),
            "ExitMonitor not setup for process p");
  monitor.stopTracking("never-registered");

  monitor.registerProcess("p", reports.callback());
  // If the refused registration replaced the first callback, the exit below would run FAIL().
  EXPECT_EQ(invalidStateMessage([&] { monitor.registerProcess("p", [](auto&, auto&) { FAIL(); }); }),
            "ExitMonitor already setup for process p");
  monitor.track("p", exitsWith(3));
  const auto seen = reports.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, "p");
  EXPECT_EQ(seen[0].exitCode, 3);
  EXPECT_EQ(seen[0].exitedAt, std::chrono::system_clock::time_point(1s));

  // A finished tracking still blocks another until the id is forgotten.
  EXPECT_EQ(invalidStateMessage([&] { monitor.track("p", exitsWith(4)); }),
            "already have a running task tracking process p");
  monitor.stopTracking("p");
  monitor.registerProcess("p", reports.callback());
  monitor.track("p", exitsWith(4));
  EXPECT_EQ(reports.waitFor(2).at(1).exitCode, 4);
}

TEST(ExitMonitor, FailuresBecomeExitCodeMinusOne) {
  auto events = std::make_shared<std::vector<ContainerLog::LogEvent>>();
  // Declared ahead of the monitor, so that an ASSERT returning early destroys the monitor, and
  // joins its threads, while these still exist.
  Reports failedWait, failedCallback, failsTwice;
  auto owned =
      std::make_unique<ExitMonitor>(ContainerLog::Logger("test", std::make_unique<Recording>(events)));
  auto& monitor = *owned;

  monitor.registerProcess("w", failedWait.callback());
  // A wait that throws supplies no exit time, so the monitor has to provide one, and it cannot lie
  // before this moment.
  const auto before = std::chrono::system_clock::now();
  monitor.track("w",
                [](std::stop_token) -> Vantrel::ExitStatus { throw std::runtime_error("lost the agent"); });
  const auto seen = failedWait.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].exitCode, -1);
  EXPECT_GE(seen[0].exitedAt, before);

  // The callback throws on the real code 9 and is then called once more with -1.
  monitor.registerProcess("c", failedCallback.callback(1));
  monitor.track("c", exitsWith(9));
  const auto twice = failedCallback.waitFor(2);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].exitCode, 9);
  EXPECT_EQ(twice[1].exitCode, -1);

  monitor.registerProcess("d", failsTwice.callback(2));
  monitor.track("d", exitsWith(1));
  EXPECT_EQ(failsTwice.waitFor(2).size(), 2u);

  owned.reset();  // joins every tracking thread
  EXPECT_EQ(failsTwice.waitFor(2).size(), 2u) << "a failing report of -1 is not repeated";
  // Four failures took place: the wait of "w", one callback of "c" and two of "d". Three events
  // are expected. Recording appends without a lock, so they are read only after the join.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].level, ContainerLog::LogLevel::error);
  EXPECT_EQ((*events)[0].message, "WaitHandler for w threw error lost the agent");
}

TEST(ExitMonitor, StoppedTrackingStillReportsToItsOwnCallback) {
  ExitMonitor monitor;
  Reports first, second;
  // Holds stopTracking() back until the handler is running, so that the stop meets a wait in
  // progress.
  std::promise<void> started;
  monitor.registerProcess("p", first.callback());
  monitor.track("p", [&started](std::stop_token stop) -> Vantrel::ExitStatus {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("cancelled");
  });
  started.get_future().wait();
  monitor.stopTracking("p");
  // The id can be taken again without waiting for the old handler to end. Its late -1 must go to
  // the first callback, not to this one.
  monitor.registerProcess("p", second.callback());
  monitor.track("p", exitsWith(5));

  EXPECT_EQ(first.waitFor(1).at(0).exitCode, -1);
  EXPECT_EQ(second.waitFor(1).at(0).exitCode, 5);
}

}  // namespace
