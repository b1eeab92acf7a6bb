/*
 * Raises real signals in the test process to check when a threshold runs its handler, and feeds
 * fixed texts to the string helpers. Each signal test starts its threshold before the first signal
 * is sent, since an uncaught one would end the process. Firing carries the result from the handler
 * to the test under a mutex, and deliver() paces the signals one by one. The string tests share no
 * state, except that one changes the time zone of the process and puts it back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Services/ContainerAPIService/Client/SignalThreshold.h"
#include "Services/ContainerAPIService/Client/StringExtensions.h"
#include "VantrelOS/AsyncSignalHandler.h"

using namespace ContainerAPIClient;
using namespace std::chrono_literals;

namespace {

// Counts handler runs and lets the test wait for one.
class Firing {
 public:
  std::function<void()> handler() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      fired_.notify_all();
    };
  }
  // The count is checked before waiting, so a handler that ran earlier is not missed. The result
  // is false only if the bound passes without a run.
  bool waitForFirst(std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mutex_);
    return fired_.wait_for(lock, bound, [&] { return count_ > 0; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable fired_;
  int count_ = 0;
};

// Sends the signal to this process and waits until a watcher of its own has
// seen it, so every watcher has had its chance to count it.
void deliver(int signal) {
  // The probe is created before the signal is sent, so the arrival cannot slip by. Waiting for
  // each arrival also keeps equal signals from merging while pending.
  auto probe = VantrelOS::AsyncSignalHandler::create({signal});
  auto arrivals = probe->signals();
  ASSERT_EQ(::kill(::getpid(), signal), 0);
  ASSERT_EQ(arrivals.next(), signal);
  probe->cancel();
}

TEST(SignalThreshold, FiresOnTheThirdArrivalCountedAcrossItsSignals) {
  Firing firing;
  SignalThreshold threshold(3, {SIGINT, SIGTERM});
  threshold.start(firing.handler());
  deliver(SIGINT);
  deliver(SIGTERM);
  // Two arrivals of different signals make 2, one short of 3; the next SIGINT completes the count.
  EXPECT_EQ(firing.count(), 0);
  deliver(SIGINT);
  EXPECT_TRUE(firing.waitForFirst());
  EXPECT_EQ(firing.count(), 1);
}

TEST(SignalThreshold, NeverFiresAfterStopOrBelowOne) {
  Firing stopped;
  SignalThreshold once(1, {SIGUSR1});
  once.start(stopped.handler());
  once.stop();
  Firing never;
  SignalThreshold zero(0, {SIGUSR1});
  zero.start(never.handler());
  for (int arrival = 0; arrival < 3; ++arrival) deliver(SIGUSR1);
  zero.stop();
  EXPECT_EQ(stopped.count(), 0);
  EXPECT_EQ(never.count(), 0);
}

TEST(SignalThreshold, AnArrivalRightAfterStartIsCaughtAndCounted) {
  Firing firing;
  SignalThreshold threshold(1, {SIGUSR2});
  threshold.start(firing.handler());
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);  // would end the process if not yet caught
  EXPECT_TRUE(firing.waitForFirst());
}

TEST(StringExtensions, TrimLeftDropsWholeLeadingCharacters) {
  struct Case {
    std::string text;
    std::string character;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"//usr/lib", "/", "usr/lib"},
      {"usr/", "/", "usr/"},
      {"", "/", ""},
      {"///", "/", ""},
      {"ééabc", "é", "abc"},
      // "e" followed by a combining accent is one character, and not "e".
      {"ee\xCC\x81x", "e", "e\xCC\x81x"},
      {"👍👍ok", "👍", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // trimLeft changes its argument in place, so it works on a copy.
    std::string text = c.text;
    trimLeft(text, c.character);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(StringExtensions, AbsolutePathsBeginWithASlash) {
  EXPECT_TRUE(isAbsolutePath("/"));
  EXPECT_TRUE(isAbsolutePath("//x"));
  EXPECT_FALSE(isAbsolutePath(""));
  EXPECT_FALSE(isAbsolutePath("./x"));
  EXPECT_FALSE(isAbsolutePath(" /x"));
}

TEST(StringExtensions, ISO8601DatesNeedTheirFraction) {
  const auto date = fromISO8601Date("2024-05-01T12:30:45.123Z");
  ASSERT_TRUE(date);
  EXPECT_NEAR(date->unixSeconds(), 1714566645.123, 1e-6);
  // 14:30:45.5 at +02:00 is 12:30:45.5 UTC, the same second as above.
  const auto shifted = fromISO8601Date("2024-05-01T14:30:45.5+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_NEAR(shifted->unixSeconds(), 1714566645.5, 1e-6);
  // Rejected in turn: no fraction, a space for the "T", February 30, hour 24, no zone, a zone
  // without colon, and an empty text.
  for (const char* text :
       {"2024-05-01T12:30:45Z", "2024-05-01 12:30:45.1Z", "2024-02-30T00:00:00.0Z", "2024-05-01T24:00:00.0Z",
        "2024-05-01T12:30:45.1", "2024-05-01T12:30:45.1+0200", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromISO8601Date(text), std::nullopt);
  }
}

TEST(StringExtensions, ISO8601DatesAreFormattedInTheUsersTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the text getenv returned. The pointer is later
  // tested for null only.
  const std::string savedZone = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(fromISO8601DateString("2024-05-01T12:30:45.123+02:00", "yyyy-MM-dd HH:mm:ss.SSS"),
            "2024-05-01 10:30:45.123");
  EXPECT_EQ(fromISO8601DateString("not a date", "yyyy"), std::nullopt);
  if (saved)
    ::setenv("TZ", savedZone.c_str(), 1);
  else
    ::unsetenv("TZ");
}

}  // namespace
