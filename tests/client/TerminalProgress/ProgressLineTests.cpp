/*
 * Pins the text that ProgressBar::draw builds from a State, mostly with counts and times set by
 * hand instead of through events. A detail level passed to draw fixes which pieces may appear;
 * without one, draw shortens the line to the terminal's width, which is why the fitting test needs
 * a PseudoTerminal and the other drawing tests use /dev/null. State supplies percentage and speed
 * itself and is tested with given times. The last tests cover character counting and the removal
 * of escape sequences, needed to measure coloured lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "PseudoTerminal.h"
#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/TextMeasure.h"
#include "TestSupport.h"

using namespace TerminalProgress;
using namespace std::chrono_literals;
using Level = ProgressBar::DetailLevel;

namespace {

// Lines are composed without a terminal: the handle is /dev/null.
class ProgressLine : public ::testing::Test {
 protected:
  ProgressLine() : devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~ProgressLine() override { ::close(devNull_); }

  // Replaces the terminal in the parameters, whose default is standard error, so that nothing from
  // these tests reaches the real one.
  ProgressBar bar(ProgressConfig::Parameters parameters) {
    parameters.terminal = devNull_;
    return ProgressBar(ProgressConfig(std::move(parameters)));
  }

  // Moves the start into the past instead of waiting, so 3s shows as [3s] at once. Fractions are
  // cut off, which leaves the test almost a second to reach draw.
  static ProgressBar::State stateAfter(std::chrono::seconds elapsed) {
    ProgressBar::State state;
    state.startTime = MonotonicClock::now() - elapsed;
    return state;
  }

  int devNull_;
};

using testsupport::repeated;

TEST_F(ProgressLine, ItemsExampleAtFullDetail) {
  ProgressConfig::Parameters p;
  p.showItems = true;
  auto b = bar(p);
  auto state = stateAfter(3s);
  state.iteration = 1;
  state.description = "Pulling";
  state.itemsName = "files";
  state.items = 5;
  state.totalItems = 10;
  EXPECT_EQ(b.draw(state, Level::level0), "⠙ Pulling 50% (5 of 10 files) [3s]");
  // Without a terminal to measure, the line is never shortened.
  EXPECT_EQ(b.draw(state), "⠙ Pulling 50% (5 of 10 files) [3s]");
}

TEST_F(ProgressLine, PiecesByDetailLevel) {
  ProgressConfig::Parameters p;
  p.showItems = true;
  p.showTasks = true;
  auto b = bar(p);
  auto state = stateAfter(65s);
  state.description = "Fetching";
  state.subDescription = "layer";
  state.itemsName = "blobs";
  state.tasks = 1;
  state.totalTasks = 2;
  state.items = 1;
  state.totalItems = 4;
  state.size = 1'572'864;
  state.totalSize = 3'145'728;
  // A stored speed is shown only while its update is recent, so the time has to be set together
  // with the text.
  state.sizeUpdateTime = MonotonicClock::now();
  state.sizeUpdateSpeed = "2 MB/s";
  // Detail goes in a fixed order: speed, sizes, items, time, then the descriptions. Spinner, task
  // counter and percentage remain at the last level, which equals level5 here. The 50% comes from
  // the bytes, 1.5 of 3.0 MB; the items alone, 1 of 4, would give 25%.
  const std::pair<Level, std::string> cases[] = {
      {Level::level0, "⠋ [1/2] Fetching layer 50% (1 of 4 blobs, 1.5/3.0 MB, 2.0 MB/s) [1m 5s]"},
      {Level::level1, "⠋ [1/2] Fetching layer 50% (1 of 4 blobs, 1.5/3.0 MB) [1m 5s]"},
      {Level::level2, "⠋ [1/2] Fetching layer 50% (1 of 4 blobs) [1m 5s]"},
      {Level::level3, "⠋ [1/2] Fetching layer 50% [1m 5s]"},
      {Level::level4, "⠋ [1/2] Fetching layer 50%"},
      {Level::level5, "⠋ [1/2] 50%"},
      {Level::level6, "⠋ [1/2] 50%"},
  };
  for (const auto& [level, line] : cases) EXPECT_EQ(b.draw(state, level), line) << static_cast<int>(level);
}

TEST_F(ProgressLine, SpeedFallsBackToAverageAndGoesStale) {
  ProgressConfig::Parameters p;
  p.showTime = false;
  auto b = bar(p);
  auto state = stateAfter(100s);
  // 104857600 bytes are 100 MB of 1048576 bytes each, which over 100 seconds average 1.0 MB/s.
  state.size = 104'857'600;
  // No speed computed yet: the average since the start.
  EXPECT_EQ(b.draw(state, Level::level0), "⠋ (100.0 MB, 1.0 MB/s)");
  state.sizeUpdateSpeed = "9 MB/s";
  // Two seconds without an update make the stored 9 MB/s stale, and the line reports 0 B/s instead
  // of repeating it.
  state.sizeUpdateTime = MonotonicClock::now() - 2s;
  EXPECT_EQ(b.draw(state, Level::level0), "⠋ (100.0 MB, 0 B/s)");
}

TEST_F(ProgressLine, BarLengthFollowsTheConfiguredWidth) {
  struct Case {
    std::string description;  // the pieces before the bar are it and "50%"
    std::size_t length;
  };
  // The inner length is the width less the text before the bar less 45, and at least 1. Sixteen
  // letters, a space and 50% are 20 characters, so 120 - 20 - 45 = 55. Seventy-six letters make
  // 80, the result would be -5, and the minimum applies.
  const Case cases[] = {{std::string(16, 'd'), 55}, {std::string(76, 'd'), 1}, {std::string(200, 'd'), 1}};
  for (const auto& c : cases) {
    ProgressConfig::Parameters p;
    p.showProgressBar = true;
    p.showTime = false;
    p.description = c.description;
    auto b = bar(p);
    auto state = stateAfter(0s);
    state.description = c.description;
    state.items = 5;
    state.totalItems = 10;
    const std::string line = b.draw(state, Level::level0);
    const auto open = line.find('|');
    const auto close = line.rfind('|');
    // Equal positions mean one stroke or none at all. The assertion stops the test there, before
    // substr is given a meaningless range.
    ASSERT_NE(open, close) << line;
    const std::string inside = line.substr(open + 1, close - open - 1);
    // The division rounds down: 55 * 5 / 10 fills 27 and leaves 28 blank, and a bar of length 1
    // stays blank at 50%.
    const std::size_t filled = c.length * 5 / 10;
    EXPECT_EQ(inside, repeated("█", filled) + std::string(c.length - filled, ' ')) << c.description.size();
    EXPECT_EQ(line.substr(0, open), c.description + " 50% ");  // no spinner beside a bar
  }
}

TEST_F(ProgressLine, FinishedLine) {
  struct Case {
    bool showProgressBar;
    std::string line;
  };
  // Finished overrides the counts: half the bytes have arrived, yet the line shows 100% and the
  // total alone, and the stored speed is gone. "Pulling 100%" is 12 characters, hence a bar of 120
  // - 12 - 45 = 63, completely filled.
  const Case cases[] = {
      {false, "✔ Pulling 100% (3.0 MB)"},
      {true, "Pulling 100% |" + repeated("█", 120 - 12 - 45) + "| (3.0 MB)"},
  };
  for (const auto& c : cases) {
    ProgressConfig::Parameters p;
    p.showProgressBar = c.showProgressBar;
    p.showTime = false;
    auto b = bar(p);
    auto state = stateAfter(0s);
    state.finished = true;
    state.description = "Pulling";
    state.size = 1'572'864;
    state.totalSize = 3'145'728;
    state.sizeUpdateSpeed = "1 MB/s";
    EXPECT_EQ(b.draw(state, Level::level0), c.line);
  }
}

TEST_F(ProgressLine, SmallSizesAreHidden) {
  // A total of exactly 1 MB is still small, and hides the percentage and the bar along with the
  // sizes; one byte more shows them all. 524288 of 1048577 is just under half and is cut to 49%.
  // "x 49%" is 5 characters, so the bar has 70 places, of which 34 are filled.
  const std::pair<std::int64_t, std::string> cases[] = {
      {1'048'576, "x"},
      {1'048'577, "x 49% |" + repeated("█", 34) + std::string(36, ' ') + "| (512 KB/1.0 MB, 0 B/s)"},
  };
  for (const auto& [total, line] : cases) {
    ProgressConfig::Parameters p;
    p.ignoreSmallSize = true;
    p.showProgressBar = true;
    p.showTime = false;
    auto b = bar(p);
    auto state = stateAfter(0s);
    state.description = "x";
    state.totalSize = total;
    state.size = 524'288;
    // Without a stored speed the line would use the average since the start, which here lies only
    // moments back.
    state.sizeUpdateSpeed = "0 B/s";
    EXPECT_EQ(b.draw(state, Level::level0), line) << total;
  }
}

TEST_F(ProgressLine, TaskCounterAndDescriptions) {
  struct Case {
    std::optional<std::int64_t> totalTasks;
    std::int64_t tasks;
    std::string description;
    std::string subDescription;
    std::string line;
  };
  // The counter appears only when a total is known and does not pass it, so 5 of 3 shows as [3/3].
  // A subdescription needs a description in front of it: in the third case "b" is left out.
  const Case cases[] = {
      {std::nullopt, 5, "a", "b", "⠋ a b"},
      {3, 5, "a", "b", "⠋ [3/3] a b"},
      {3, 1, "", "b", "⠋ [1/3]"},
      {std::nullopt, 0, "", "", "⠋"},
  };
  for (const auto& c : cases) {
    ProgressConfig::Parameters p;
    p.showTasks = true;
    p.showTime = false;
    auto b = bar(p);
    auto state = stateAfter(0s);
    state.totalTasks = c.totalTasks;
    state.tasks = c.tasks;
    state.description = c.description;
    state.subDescription = c.subDescription;
    EXPECT_EQ(b.draw(state, Level::level0), c.line);
  }
}

TEST_F(ProgressLine, FinishedItemsShowTheTotal) {
  ProgressConfig::Parameters p;
  p.showItems = true;
  p.showTime = false;
  auto b = bar(p);
  auto state = stateAfter(0s);
  state.finished = true;
  state.itemsName = "";
  state.items = 3;
  EXPECT_EQ(b.draw(state, Level::level0), "✔");  // no total: no item entry
  // With a total set, a finished line gives that total and not the 3 items counted so far.
  state.totalItems = 1'500;
  EXPECT_EQ(b.draw(state, Level::level0), "✔ 100% (1500)");
}

TEST(ProgressState, Percent) {
  struct Case {
    std::int64_t size;
    std::optional<std::int64_t> totalSize;
    std::int64_t items;
    std::optional<std::int64_t> totalItems;
    std::string percent;
  };
  // Bytes are used when their total is above zero, otherwise the items. The result is cut and not
  // rounded, so 999 of 1000 stays at 99%, and it is capped at 100%. In the last case, multiplying
  // by 100 before dividing would overflow 64 bits.
  const Case cases[] = {
      {999, 1'000, 0, std::nullopt, "99%"},
      {1'500, 1'000, 0, std::nullopt, "100%"},
      {0, std::nullopt, 0, std::nullopt, "0%"},
      {0, std::nullopt, 1, 3, "33%"},
      {5, 0, 1, 2, "50%"},  // a zero byte total falls back to the items
      {INT64_MAX, INT64_MAX, 0, std::nullopt, "100%"},
  };
  for (const auto& c : cases) {
    ProgressBar::State state;
    state.size = c.size;
    state.totalSize = c.totalSize;
    state.items = c.items;
    state.totalItems = c.totalItems;
    EXPECT_EQ(state.percent(), c.percent);
  }
}

TEST(ProgressState, SpeedIsRecomputedAtMostOncePerInterval) {
  ProgressBar::State state;
  // Times are offsets from the state's own start, so the steps run without waiting on the clock.
  const MonotonicTime start = state.startTime;
  state.calculateSizeSpeed(start);  // the first bytes: the measurement starts
  EXPECT_EQ(state.sizeUpdateSpeed, std::nullopt);
  state.size = 2'097'152;
  // 2097152 bytes in 2 seconds are 1 MB/s. This update becomes the base for the next rate and for
  // the next interval.
  state.calculateSizeSpeed(start + 2s);
  EXPECT_EQ(state.sizeUpdateSpeed, "1 MB/s");
  state.size = 5'242'880;
  state.calculateSizeSpeed(start + 2500ms);  // within the interval: kept
  EXPECT_EQ(state.sizeUpdateSpeed, "1 MB/s");
  EXPECT_EQ(state.sizeUpdateValue, 2'097'152);
  state.calculateSizeSpeed(start + 3s);  // exactly one interval later: still kept
  EXPECT_EQ(state.sizeUpdateSpeed, "1 MB/s");
  // Now more than one second has passed since the update at 2 s. The rate covers the bytes since
  // then: 5242880 - 2097152 = 3145728 in 1.001 s, which prints as 3 MB/s.
  state.calculateSizeSpeed(start + 3001ms);
  EXPECT_EQ(state.sizeUpdateSpeed, "3 MB/s");
  // The last update was at 3001 ms. After 1999 ms its speed still holds; after a full 2000 ms it
  // counts as stale.
  EXPECT_EQ(state.sizeSpeed(start + 5000ms), "3 MB/s");
  EXPECT_EQ(state.sizeSpeed(start + 5001ms), "0 B/s");
  EXPECT_EQ(ProgressBar::State().sizeSpeed(), std::nullopt);
}

// A fetch that waits before its first bytes and then moves them all within
// one interval: the line at its end shows the rate the bytes came at, not the
// first chunk spread over the wait.
TEST_F(ProgressLine, ATransferWithinOneIntervalShowsTheRateItsBytesCameAt) {
  ProgressConfig::Parameters p;
  p.showTime = false;
  auto b = bar(p);
  ProgressBar::State state;
  const MonotonicTime start = state.startTime;
  state.totalSize = 210'763'776;
  state.size = 1'048'576;
  // The first chunk only sets the base. Spread over the 8 seconds of waiting it would have shown
  // about 128 KB/s.
  state.calculateSizeSpeed(start + 8s);
  state.size = 105'906'176;
  // 105906176 - 1048576 is 100 MB in a quarter of a second, so 400 MB/s, although a full interval
  // has not passed since the base was set.
  state.calculateSizeSpeed(start + 8250ms);
  EXPECT_EQ(state.sizeSpeed(start + 8250ms), "400 MB/s");
  state.size = 210'763'776;
  // Measured from the same base: 200 MB in half a second is again 400 MB/s. draw uses the real
  // clock, which is still behind these times, so the speed is not taken for stale.
  state.calculateSizeSpeed(start + 8500ms);
  EXPECT_EQ(b.draw(state, Level::level0), "⠋ 100% (201.0/201.0 MB, 400.0 MB/s)");
}

TEST(ProgressLineFitting, ShortensToTheTerminalWidth) {
  struct Case {
    std::uint16_t columns;
    std::string line;
  };
  // A line fits when it has at most columns - 4 characters.
  const std::string full = "⠋ Copying 50% (1 of 2 files, 5.0/10.0 MB) [0s]";  // 46
  const std::string items = "⠋ Copying 50% (1 of 2 files) [0s]";              // 33
  const std::string timed = "⠋ Copying 50% [0s]";                             // 18
  // Widths come in pairs around each limit: 46 characters need 50 columns and 49 drops the sizes,
  // 33 need 37, 18 need 22 and 13 need 17. The shortest form needs 9, but is drawn even at 3
  // columns because nothing shorter exists.
  const Case cases[] = {
      {120, full},   {50, full},   {49, items},           {37, items},
      {36, timed},   {22, timed},  {21, "⠋ Copying 50%"}, {17, "⠋ Copying 50%"},
      {16, "⠋ 50%"}, {3, "⠋ 50%"},
  };
  for (const auto& c : cases) {
    for (auto mode : {ProgressConfig::OutputMode::ansi, ProgressConfig::OutputMode::color}) {
      PseudoTerminal terminal(c.columns);
      ProgressConfig::Parameters p;
      p.terminal = terminal.descriptor();
      p.showItems = true;
      p.showSpeed = false;
      p.itemsName = "files";
      p.outputMode = mode;
      ProgressBar b{ProgressConfig(p)};
      auto state = b.state();
      state.description = "Copying";
      state.items = 1;
      state.totalItems = 2;
      state.size = 5'242'880;
      state.totalSize = 10'485'760;
      const std::string drawn = b.draw(state);
      // A coloured line fits exactly where its plain twin fits.
      EXPECT_EQ(removingEscapeSequences(drawn), c.line) << c.columns;
    }
  }
}

TEST(ProgressLineColour, PiecesAreColouredSeparately) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ProgressConfig::Parameters p;
  p.terminal = devNull;
  p.outputMode = ProgressConfig::OutputMode::color;
  p.showTasks = true;
  p.showProgressBar = true;
  // Leaves a bar of two places: "[1/1] a b 50%" is 13 visible characters and 60 - 13 - 45 = 2, one
  // filled and one blank. Counting the colour sequences as well would have shrunk it to the
  // minimum of 1.
  p.width = 60;
  ProgressBar b{ProgressConfig(p)};
  auto state = b.state();
  state.description = "a";
  state.subDescription = "b";
  state.tasks = 1;
  state.totalTasks = 1;
  state.items = 1;
  state.totalItems = 2;
  const std::string running = b.draw(state, Level::level0);
  EXPECT_EQ(running, "\x1b[36m[1/1]\x1b[0m \x1b[1ma\x1b[0m \x1b[1mb\x1b[0m \x1b[33m50%\x1b[0m |\x1b[32m" +
                         repeated("█", 1) + "\x1b[0m" + " " + "| \x1b[2m[0s]\x1b[0m");
  state.finished = true;
  p.showProgressBar = false;
  // A second bar is needed because the first was built from the parameters as they were then. The
  // state can be shared, since draw takes it as an argument. Finished turns the percentage from
  // yellow to green, like the check mark.
  ProgressBar spinner{ProgressConfig(p)};
  EXPECT_EQ(spinner.draw(state, Level::level4),
            "\x1b[32m✔\x1b[0m \x1b[36m[1/1]\x1b[0m \x1b[1ma\x1b[0m \x1b[1mb\x1b[0m \x1b[32m100%\x1b[0m");
  ::close(devNull);
}

TEST(TextMeasure, CountsCharactersWithoutEscapes) {
  // A letter with a combining accent is one character. Escape sequences are counted like other
  // text: a in bold is 4 + 1 + 4 = 9, so a coloured line has to be stripped before it is measured.
  const std::pair<std::string, std::size_t> cases[] = {
      {"plain", 5}, {"⠋ █✔", 4}, {"e\xcc\x81", 1}, {"\x1b[1ma\x1b[0m", 9}, {"", 0},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(characterCount(text), count) << text;
  // Sequences ending in m or K are removed, also with several parameters. The cursor sequence with
  // the question mark is not of that form and stays.
  EXPECT_EQ(removingEscapeSequences("\x1b[1ma\x1b[0m \x1b[2;33mb\x1b[K\x1b[?25l"), "a b\x1b[?25l");
}

// Text from outside (names of files and images) may hold anything.
TEST(TextMeasure, HostileEscapesTakeLinearTime) {
  // The long run of parameters ends in a character that completes no removable sequence. It has to
  // be given up without scanning it again from later positions, and kept unchanged, while the
  // complete sequence behind it is still removed.
  const std::string unfinished = "\x1b[" + std::string(100000, ';') + "!";
  std::string kept;
  EXPECT_LT(testsupport::timeTaken([&] { kept = removingEscapeSequences(unfinished + "\x1b[1mx"); }),
            testsupport::hostileInputBound);
  EXPECT_EQ(kept, unfinished + "x");
}

}  // namespace
