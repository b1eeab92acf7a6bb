/*
 * Exercises a stream of strings whose two ends come as a pair from makeStream: the producer calls
 * yield and finish, the consumer calls next. Values wait in a buffer between them, so those
 * yielded before finish are still delivered before next returns nullopt. The tests cover one
 * thread, two threads, a stop token passed to next, and a stream destroyed with a value unread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "VantrelExtras/AsyncStream.h"

namespace {

using Stream = VantrelExtras::AsyncStream<std::string>;

TEST(AsyncStream, DeliversInOrderThenEndsAfterTheBuffer) {
  int terminations = 0;
  auto [stream, continuation] = Stream::makeStream([&] { ++terminations; });
  EXPECT_TRUE(continuation.yield("a"));
  EXPECT_TRUE(continuation.yield("b"));
  continuation.finish();
  continuation.finish();
  EXPECT_FALSE(continuation.yield("late"));
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(stream.next(), "a");
  EXPECT_EQ(stream.next(), "b");
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, AConsumerWaitsForAProducerOnAnotherThread) {
  auto [stream, continuation] = Stream::makeStream();
  std::jthread producer([continuation = continuation] {
    for (int i = 0; i < 100; ++i) continuation.yield(std::to_string(i));
    continuation.finish();
  });
  // Rises by one per element, so a lost, doubled or reordered value breaks the comparison with "0"
  // to "99".
  int count = 0;
  while (auto element = stream.next()) EXPECT_EQ(*element, std::to_string(count++));
  EXPECT_EQ(count, 100);
}

TEST(AsyncStream, AStopRequestEndsTheWaitNotTheStream) {
  auto [stream, continuation] = Stream::makeStream();
  std::stop_source stop;
  std::jthread stopper([&] {
    // Gives next time to start waiting, so that the stop usually interrupts a real wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(stream.next(stop.get_token()), std::nullopt);
  EXPECT_TRUE(continuation.yield("still open"));
  EXPECT_EQ(stream.next(), "still open");
}

TEST(AsyncStream, LettingGoOfTheStreamTellsTheProducer) {
  std::atomic<int> terminations = 0;
  auto pair = Stream::makeStream([&] { ++terminations; });
  auto continuation = pair.continuation;
  EXPECT_TRUE(continuation.yield("unread"));
  { Stream dropped = std::move(pair.stream); }
  // The stream died at the end of the inner scope, and the callback has already run by then. The
  // later finish must not run it again.
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(continuation.yield("nobody reads this"));
  continuation.finish();
  EXPECT_EQ(terminations, 1);
}

}  // namespace
