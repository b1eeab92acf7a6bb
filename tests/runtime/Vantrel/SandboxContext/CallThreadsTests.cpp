#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Vantrel/SandboxContext/CallThreads.h"

namespace {

using Vantrel::SandboxContext::CallThreads;
using namespace std::chrono_literals;

std::thread::id threadOf(CallThreads& threads) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  EXPECT_TRUE(threads.run([&] { ran.set_value(std::this_thread::get_id()); }));
  return id.get();
}

TEST(CallThreads, AnEndedCallLeavesItsThreadToTheNext) {
  CallThreads threads(4);
  const auto first = threadOf(threads);
  // The thread becomes idle just after the work ends; give it the moment.
  std::thread::id second;
  for (int attempt = 0; attempt < 200 && second != first; ++attempt) {
    std::this_thread::sleep_for(5ms);
    second = threadOf(threads);
  }
  EXPECT_EQ(second, first);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(CallThreads, ABlockedCallHoldsUpNoOther) {
  CallThreads threads(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::promise<void>> started(4);
  for (auto& each : started)
    ASSERT_TRUE(threads.run([&each, released] {
      each.set_value();
      released.wait();
    }));
  // Every call runs at once, each on a thread of its own.
  for (auto& each : started) EXPECT_EQ(each.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  // Past the idle limit the extra threads end; the pool still serves.
  EXPECT_NE(threadOf(threads), std::this_thread::get_id());
}

}  // namespace
