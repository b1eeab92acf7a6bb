/*
 * Checks three helpers without a container: the registry that keeps process exit statuses, the
 * tracker that turns progress events into download lines, and the printer that assembles output
 * chunks into whole lines. The registry tests hand it fake processes whose end the test triggers,
 * so blocking, replacement and eviction can be observed in a chosen order. The tracker and printer
 * keep state between calls, so the expectations within one of their tests build on the calls
 * before them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "Tarnwick/Compose/ComposeExitCodes.h"
#include "Tarnwick/Compose/LinePrinter.h"
#include "Tarnwick/Compose/PullTracker.h"

namespace {

using TerminalProgress::ProgressUpdateEvent;

// A process whose exit the test decides.
class FakeProcess : public Compose::ExitWaitable {
 public:
  explicit FakeProcess(std::string id) : id_(std::move(id)) {}

  // Blocks until a status is set. The predicate is checked before sleeping, so an exit that comes
  // before the wait is not lost, and the status stays set for later waits.
  std::int32_t wait() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return exit_.has_value(); });
    if (*exit_ < 0) throw std::runtime_error("connection interrupted");
    return *exit_;
  }

  // A negative status makes the wait fail.
  void exit(std::int32_t status) {
    {
      std::lock_guard lock(mutex_);
      exit_ = status;
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    changed_.notify_all();
  }

 private:
  std::string id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int32_t> exit_;
};

TEST(ComposeExitCodes, KeepsTheStatusOfEachRegisteredProcess) {
  ComposeExitCodes registry;
  auto done = std::make_shared<FakeProcess>("a");
  auto failing = std::make_shared<FakeProcess>("b");
  registry.registerProcess("a", done);
  registry.registerProcess("b", failing);
  // Asked from another thread because the process has not been told to exit yet; the answer can
  // only come after exit(3) below.
  auto pending = std::async(std::launch::async, [&] { return registry.exitCode("a"); });
  done->exit(3);
  EXPECT_EQ(pending.get(), 3);
  EXPECT_EQ(registry.exitCode("a"), 3) << "asked again";
  failing->exit(-1);
  // A wait that throws leaves no status, the same answer as for a name never registered.
  EXPECT_EQ(registry.exitCode("b"), std::nullopt);
  EXPECT_EQ(registry.exitCode("never"), std::nullopt);
}

TEST(ComposeExitCodes, RegisteringAgainReplacesTheEarlierWait) {
  ComposeExitCodes registry;
  auto first = std::make_shared<FakeProcess>("x");
  auto second = std::make_shared<FakeProcess>("x");
  registry.registerProcess("x", first);
  // This process never exits, so the test can finish only if destroying the registry does not wait
  // for it.
  registry.registerProcess("y", std::make_shared<FakeProcess>("y"));
  registry.registerProcess("x", second);
  // Registering x again moves it behind y instead of keeping its old place.
  EXPECT_EQ(registry.order(), (std::vector<std::string>{"y", "x"}));
  first->exit(1);
  second->exit(0);
  EXPECT_EQ(registry.exitCode("x"), 0) << "the new process reports";
}

TEST(ComposeExitCodes, RemembersAtMostSixtyFourContainers) {
  ComposeExitCodes registry;
  std::vector<std::shared_ptr<FakeProcess>> processes;
  for (int i = 0; i < 65; ++i) {
    processes.push_back(std::make_shared<FakeProcess>(std::to_string(i)));
    registry.registerProcess("c" + std::to_string(i), processes.back());
  }
  const auto order = registry.order();
  ASSERT_EQ(order.size(), 64u);
  EXPECT_EQ(order.front(), "c1");
  EXPECT_EQ(order.back(), "c64");
  // No process has exited yet, so a lookup that still waited for c0 would hang here.
  EXPECT_EQ(registry.exitCode("c0"), std::nullopt) << "evicted, without waiting for its process";
  for (auto& process : processes) process->exit(0);
  EXPECT_EQ(registry.exitCode("c1"), 0);
  EXPECT_EQ(&ComposeExitCodes::shared(), &ComposeExitCodes::shared());
}

std::vector<std::string> consumed(Compose::PullTracker& tracker, std::vector<ProgressUpdateEvent> events) {
  return tracker.consume(events);
}

TEST(ComposePullTracker, TenthsOfAKnownTotal) {
  using Lines = std::vector<std::string>;
  Compose::PullTracker tracker;
  EXPECT_EQ(consumed(tracker, {ProgressUpdateEvent::setDescription("Fetching image"),
                               ProgressUpdateEvent::addTotalSize(104857600)}),
            Lines{"Fetching image"});
  // 52428800 of 104857600 bytes is 50%. The repeated description and the empty one add no line.
  EXPECT_EQ(
      consumed(tracker, {ProgressUpdateEvent::setDescription("Fetching image"),
                         ProgressUpdateEvent::setDescription(""), ProgressUpdateEvent::addSize(52428800)}),
      Lines{"downloaded 50% (50.0 of 100.0 MB)"});
  // 1000 more bytes stay within the same tenth, so nothing is printed.
  EXPECT_EQ(consumed(tracker, {ProgressUpdateEvent::addSize(1000)}), Lines{});
  EXPECT_EQ(consumed(tracker, {ProgressUpdateEvent::setDescription("Unpacking"),
                               ProgressUpdateEvent::addSize(52428800 - 1000)}),
            (Lines{"Unpacking", "downloaded 100% (100.0 of 100.0 MB)"}));
  // Item counts print nothing, and setting the size to 0 does not reset the sum: the next 10 MB
  // bring it to 110.0.
  EXPECT_EQ(consumed(tracker, {ProgressUpdateEvent::addItems(5), ProgressUpdateEvent::setSize(0)}), Lines{});
  // Beyond the announced total each further step still says 100.
  EXPECT_EQ(consumed(tracker, {ProgressUpdateEvent::addSize(10485760)}),
            Lines{"downloaded 100% (110.0 of 100.0 MB)"});
}

TEST(ComposePullTracker, SmallTotalsAndUnknownTotals) {
  using Lines = std::vector<std::string>;
  Compose::PullTracker small;
  small.consume({ProgressUpdateEvent::addTotalSize(1000)});
  EXPECT_EQ(consumed(small, {ProgressUpdateEvent::addSize(500)}), Lines{"downloaded 50%"});

  Compose::PullTracker unknown;
  EXPECT_EQ(consumed(unknown, {ProgressUpdateEvent::addSize(32 * 1048576 - 1)}), Lines{});
  // The two sizes add up to exactly 64 MB. Passing both the 32 and the 64 MB marks in one step
  // gives one line; the next comes at 96, so 95 MB prints nothing.
  EXPECT_EQ(consumed(unknown, {ProgressUpdateEvent::addSize(32 * 1048576 + 1)}), Lines{"downloaded 64.0 MB"});
  EXPECT_EQ(consumed(unknown, {ProgressUpdateEvent::addSize(31 * 1048576)}), Lines{});
  EXPECT_EQ(consumed(unknown, {ProgressUpdateEvent::addSize(1048576)}), Lines{"downloaded 96.0 MB"});
}

// The span only points into the text, so temporaries passed by the callers live just until the
// emit call returns.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ComposeLinePrinter, WholeLinesPerStream) {
  std::vector<std::string> printed;
  Compose::LinePrinter printer([&](const std::string& text) { printed.push_back(text); });
  printer.emit("web  | ", "x", bytes("a\r\nb"));
  printer.emit("db   | ", "y", bytes("partial"));
  printer.emit("web  | ", "x", bytes("c\n\n\r\n"));
  // These bytes complete the line begun by "partial". They are not valid UTF-8, so that whole line
  // is dropped, while "ok" after it is printed. Stream x above likewise joins "b" and "c", and
  // loses its carriage returns and empty lines.
  printer.emit("db   | ", "y", bytes(std::string("\xff\xfe\nok\n")));
  EXPECT_EQ(printed, (std::vector<std::string>{"web  | a\n", "web  | bc\n", "db   | ok\n"}));
}

TEST(ComposeLinePrinter, LinesOfConcurrentStreamsNeverMix) {
  std::vector<std::string> printed;
  // The callback appends to the vector without a lock, so this test relies on the printer calling
  // it from one thread at a time.
  Compose::LinePrinter printer([&](const std::string& text) { printed.push_back(text); });
  std::vector<std::thread> writers;
  for (int stream = 0; stream < 4; ++stream) {
    writers.emplace_back([&, stream] {
      const std::string key = "s" + std::to_string(stream);
      for (int i = 0; i < 200; ++i)
        printer.emit(key + " ", key, bytes(key + "-line-" + std::to_string(i) + "\n"));
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(printed.size(), 800u);
  for (const auto& line : printed) {
    const std::string key = line.substr(0, 2);
    EXPECT_TRUE(line.starts_with(key + " " + key + "-line-") && line.ends_with("\n")) << line;
  }
}

}  // namespace
