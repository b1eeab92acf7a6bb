/*
 * Covers the parts around the progress bar that need no drawing: configuration, theme, adapters
 * and task gating. Totals are checked when a ProgressConfig is constructed and a bad one throws,
 * so a config that exists has passed the check. An adapter turns foreign values into batches of
 * ProgressUpdateEvent for a handler, and ProgressTaskCoordinator wraps a handler so that events
 * pass while its task is the current one and are dropped afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TerminalProgress/ProgressAdapter.h"
#include "TerminalProgress/ProgressConfig.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"

using namespace TerminalProgress;

namespace {

// Converts counts of finished files into item events.
struct FileCountAdapter {
  using T = int;
  // Without a progress handler there is no converter either, so a caller can tell that nobody is
  // listening. Otherwise the returned function holds its own copy of the handler and does not
  // depend on the parameter. The counts of one call become one batch, in the same order.
  static std::optional<std::function<void(std::vector<int>)>> handler(
      std::optional<ProgressHandler> progress) {
    if (!progress) return std::nullopt;
    return [progress = *progress](std::vector<int> counts) {
      std::vector<ProgressUpdateEvent> events;
      for (int count : counts) events.push_back(ProgressUpdateEvent::addItems(count));
      progress(std::move(events));
    };
  }
};

// Has the same T, but its handler takes and returns a plain ProgressHandler: nothing is optional
// and no values of T are accepted. The concept must refuse it at compile time.
struct NotAnAdapter {
  using T = int;
  static ProgressHandler handler(ProgressHandler progress) { return progress; }
};

static_assert(ProgressAdapter<FileCountAdapter>);
static_assert(!ProgressAdapter<NotAnAdapter>);

TEST(ProgressAdapter, ConvertsForeignEvents) {
  EXPECT_FALSE(FileCountAdapter::handler(std::nullopt).has_value());
  std::vector<ProgressUpdateEvent> received;
  // A call replaces received instead of appending, so finding both events there shows that they
  // came as one batch.
  auto convert = FileCountAdapter::handler(ProgressHandler(
      [&received](std::vector<ProgressUpdateEvent> events) { received = std::move(events); }));
  ASSERT_TRUE(convert.has_value());
  (*convert)({2, 3});
  EXPECT_EQ(received, (std::vector{ProgressUpdateEvent::addItems(2), ProgressUpdateEvent::addItems(3)}));
}

struct TotalsCase {
  std::optional<std::int64_t> totalTasks;
  std::optional<std::int64_t> totalItems;
  std::optional<std::int64_t> totalSize;
  std::optional<std::string> reason;  // absent: valid
};

TEST(ProgressConfig, ValidatesTotalsInOrder) {
  // Totals are checked in the order tasks, items, size, and the first bad one is reported: with 0
  // tasks and size 0 the error names totalTasks, and {1, 0, -1} names totalItems. Zero is refused
  // like a negative number, while an absent total passes.
  const TotalsCase cases[] = {
      {0, std::nullopt, std::nullopt, "totalTasks must be greater than zero"},
      {std::nullopt, -5, std::nullopt, "totalItems must be greater than zero"},
      {std::nullopt, std::nullopt, 0, "totalSize must be greater than zero"},
      {0, std::nullopt, 0, "totalTasks must be greater than zero"},
      {1, 0, -1, "totalItems must be greater than zero"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {1, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    ProgressConfig::Parameters parameters;
    parameters.totalTasks = c.totalTasks;
    parameters.totalItems = c.totalItems;
    parameters.totalSize = c.totalSize;
    if (!c.reason) {
      const ProgressConfig config(parameters);
      EXPECT_EQ(config.initialTotalTasks(), c.totalTasks);
      EXPECT_EQ(config.initialTotalItems(), c.totalItems);
      EXPECT_EQ(config.initialTotalSize(), c.totalSize);
      continue;
    }
    try {
      ProgressConfig config(parameters);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "expected " << *c.reason;
    } catch (const ProgressConfig::Error& error) {
      EXPECT_EQ(error.reason(), *c.reason);
      EXPECT_EQ(error.description(), "failed to validate config (" + *c.reason + ")");
      EXPECT_STREQ(error.what(), error.description().c_str());
    }
  }
}

TEST(ProgressConfig, DefaultsAndNoThemeGiveTheDefaultGlyphs) {
  const ProgressConfig config({});
  // Descriptor 2 is standard error, which keeps progress apart from a redirected standard output.
  EXPECT_EQ(config.terminal(), 2);
  EXPECT_EQ(config.initialDescription(), "");
  EXPECT_EQ(config.initialItemsName(), "it");
  EXPECT_TRUE(config.showSpinner());
  EXPECT_FALSE(config.showTasks());
  EXPECT_FALSE(config.showProgressBar());
  EXPECT_FALSE(config.showItems());
  EXPECT_TRUE(config.showSize() && config.showSpeed() && config.showTime() && config.showPercent());
  EXPECT_EQ(config.width(), 120);
  EXPECT_TRUE(config.clearOnFinish());
  EXPECT_FALSE(config.disableProgressUpdates());
  EXPECT_EQ(config.outputMode(), ProgressConfig::OutputMode::ansi);
  EXPECT_EQ(config.theme().bar(), "█");
  EXPECT_EQ(config.theme().done(), "✔");
  EXPECT_EQ(config.theme().spinner(),
            (std::vector<std::string>{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}));
}

TEST(ProgressTheme, SpinnerIconCyclesThroughTheFrames) {
  const DefaultProgressTheme theme;
  // The frame index is the iteration modulo the ten frames: 9 is the last frame, 10 wraps to the
  // first and 12 gives index 2.
  const std::pair<std::int64_t, std::string> cases[] = {{0, "⠋"}, {1, "⠙"}, {9, "⠏"}, {10, "⠋"}, {12, "⠹"}};
  for (const auto& [iteration, frame] : cases) EXPECT_EQ(theme.getSpinnerIcon(iteration), frame) << iteration;
}

TEST(ProgressTaskCoordinator, OnlyTheCurrentTaskPassesEvents) {
  ProgressTaskCoordinator coordinator;
  std::vector<std::string> received;
  auto record = [&received](const std::string& who) {
    // Both handlers append to the same received, which records the order across tasks. who is
    // copied, because the returned function outlives the argument it came from.
    return [&received, who](std::vector<ProgressUpdateEvent> events) {
      for (const auto& e : events) received.push_back(who + ":" + e.text());
    };
  };
  const ProgressTask a = coordinator.startTask();
  // The wrapped handler is tied to task a. Whether an event passes is decided when the handler is
  // called, not when it is made, as the same handlerA shows below.
  auto handlerA = ProgressTaskCoordinator::handler(a, record("A"));
  handlerA({ProgressUpdateEvent::setDescription("first")});
  // Starting b is enough to end a's turn; no finish is needed in between.
  const ProgressTask b = coordinator.startTask();
  auto handlerB = ProgressTaskCoordinator::handler(b, record("B"));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.isCurrent());
  EXPECT_TRUE(b.isCurrent());

  // Dropped and not queued: this text does not turn up in the final list, not even after b has
  // ended.
  handlerA({ProgressUpdateEvent::setDescription("late")});
  handlerB({ProgressUpdateEvent::custom("only custom"), ProgressUpdateEvent::setDescription("second")});
  coordinator.finish();
  EXPECT_FALSE(b.isCurrent());
  handlerA({ProgressUpdateEvent::setDescription("after finish")});
  handlerB({ProgressUpdateEvent::setDescription("after finish")});

  EXPECT_EQ(received, (std::vector<std::string>{"A:first", "B:only custom", "B:second"}));
}

TEST(ProgressTaskCoordinator, FinishWithoutAnotherTaskEndsTheCurrentOne) {
  ProgressTaskCoordinator coordinator;
  const ProgressTask task = coordinator.startTask();
  // A copy stands for the same task: it compares equal and is current as well.
  const ProgressTask copy = task;
  EXPECT_TRUE(copy == task);
  EXPECT_TRUE(copy.isCurrent());
  coordinator.finish();
  EXPECT_FALSE(task.isCurrent());
}

}  // namespace
