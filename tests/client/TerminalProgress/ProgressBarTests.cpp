/*
 * Checks what a ProgressBar writes and how events change its state. Output tests attach the bar to
 * a PseudoTerminal or a Pipe and compare bytes; on a terminal they have to account for the hide
 * sequence sent at construction. Updates enter through handler or the setters, and a running line
 * on a terminal ends in erase and a carriage return, so the next one lands on top of it, until
 * finish gives the cursor back. The state tests use a pipe in the default mode, where nothing is
 * written, and inspect the result of state().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "PseudoTerminal.h"
#include "TerminalProgress/ProgressBar.h"
#include "TestSupport.h"

using namespace TerminalProgress;
using namespace std::chrono_literals;

namespace {

// hide and show bracket a bar's life on a terminal. erase clears from the cursor to the end of the
// row, so a shorter line leaves nothing of a longer one before it.
const std::string hide = "\x1b[?25l";
const std::string show = "\x1b[?25h";
const std::string erase = "\x1b[K";
const std::string up = "\x1b[1A";

// Spinner and time are off because both change as time passes, which would rule out comparing
// exact text. With ten items in total, each one is worth 10%.
ProgressConfig::Parameters itemsBar(int terminal) {
  ProgressConfig::Parameters p;
  p.terminal = terminal;
  p.description = "Pulling";
  p.itemsName = "files";
  p.showItems = true;
  p.showSpinner = false;
  p.showTime = false;
  p.totalItems = 10;
  return p;
}

// Both ends of a pipe, standing for a handle that is not a terminal.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    int fds[2];
    // Non-blocking, because the write end stays open while drain reads: a blocking read on the
    // empty pipe would not return.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      readEnd = fds[0];
      writeEnd = fds[1];
    }
  }
  ~Pipe() {
    ::close(readEnd);
    ::close(writeEnd);
  }
  // Stops when read reports the empty pipe as an error. The bytes are consumed, so a second call
  // returns just what was written in between.
  std::string drain() const {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }
};

using testsupport::repeated;

TEST(ProgressBarOutput, AnsiOnATerminalRedrawsInPlaceAndRestoresTheCursor) {
  struct Case {
    bool clearOnFinish;
    std::string finishBytes;
  };
  // The final line says 10 files although 5 were added, since a finished bar shows its total. It
  // ends in a newline, so later output starts below it; with clearOnFinish the row is erased
  // instead.
  const Case cases[] = {
      {false, "Pulling 100% (10 files)" + erase + "\n" + show},
      {true, erase + "\r" + show},
  };
  for (const auto& c : cases) {
    PseudoTerminal terminal(80);
    auto p = itemsBar(terminal.descriptor());
    p.clearOnFinish = c.clearOnFinish;
    ProgressBar bar{ProgressConfig(p)};
    EXPECT_EQ(terminal.read(hide), hide);
    bar.handler({ProgressUpdateEvent::addItems(5)});
    const std::string line = "Pulling 50% (5 of 10 files)" + erase + "\r";
    EXPECT_EQ(terminal.read(line), line);
    bar.finish();
    EXPECT_EQ(terminal.read(c.finishBytes), c.finishBytes);
    bar.finish();  // a second finish does nothing
    EXPECT_EQ(terminal.read(), "");
    EXPECT_TRUE(bar.isFinished());
  }
}

TEST(ProgressBarOutput, LongLinesMoveBackToTheirFirstRow) {
  struct Case {
    std::int64_t width;  // the bar's own width setting; the line has width - 43 characters
    std::size_t rowsUp;
  };
  // With 80 columns the cursor has to climb (characters - 1) / 80 rows. Width 123 gives 80
  // characters, which fill one row exactly, so 0; 124 gives 81, so 1; 203 gives 160, still 1; 204
  // gives 161, so 2.
  const Case cases[] = {{123, 0}, {124, 1}, {143, 1}, {203, 1}, {204, 2}};
  for (const auto& c : cases) {
    PseudoTerminal terminal(80);
    ProgressConfig::Parameters p;
    p.terminal = terminal.descriptor();
    p.showProgressBar = true;
    p.showPercent = false;
    p.showTime = false;
    p.totalItems = 10;
    p.width = c.width;
    ProgressBar bar{ProgressConfig(p)};
    terminal.read(hide);
    bar.setItems(5);
    // Two less than the whole line, for the strokes at both ends. This counts characters and not
    // bytes: █ takes three bytes in UTF-8 but one column.
    const std::size_t length = static_cast<std::size_t>(c.width - 45);
    const std::string line =
        "|" + repeated("█", length * 5 / 10) + std::string(length - length * 5 / 10, ' ') + "|";
    const std::string expected = line + erase + "\r" + repeated(up, c.rowsUp);
    EXPECT_EQ(terminal.read(expected), expected) << c.width;
  }
}

TEST(ProgressBarOutput, AnsiWithoutATerminalWritesNothingAtAll) {
  Pipe pipe;
  auto p = itemsBar(pipe.writeEnd);
  p.clearOnFinish = false;
  ProgressBar bar{ProgressConfig(p)};
  // Starting the redraw loop covers the timer path as well as the direct calls below. Not even the
  // cursor sequences may reach a redirected stream.
  bar.start(0.01);
  bar.handler({ProgressUpdateEvent::addItems(5), ProgressUpdateEvent::setSize(10)});
  bar.clear();
  bar.finish();
  bar.resetCursor();
  EXPECT_EQ(pipe.drain(), "");
}

TEST(ProgressBarOutput, PlainWritesWholeLinesAtMostOnceASecond) {
  struct Case {
    bool clearOnFinish;
    std::string afterFinish;
  };
  const Case cases[] = {{true, ""}, {false, "Pulling 100% (10 files)\n"}};
  for (const auto& c : cases) {
    Pipe pipe;
    auto p = itemsBar(pipe.writeEnd);
    p.outputMode = ProgressConfig::OutputMode::plain;
    p.clearOnFinish = c.clearOnFinish;
    ProgressBar bar{ProgressConfig(p)};
    bar.handler({ProgressUpdateEvent::addItems(1)});
    bar.handler({ProgressUpdateEvent::addItems(1)});  // within the second: not written
    bar.clear();                                      // an empty text writes nothing in plain mode
    // Both events are counted, but the line shows 1 of 10 because the second fell within the same
    // second as the first. Plain lines carry no escape sequences and end in a newline.
    EXPECT_EQ(pipe.drain(), "Pulling 10% (1 of 10 files)\n");
    // finish is not held back by the once-a-second limit: its line comes at once, unless
    // clearOnFinish suppresses it.
    bar.finish();
    EXPECT_EQ(pipe.drain(), c.afterFinish);
  }
}

TEST(ProgressBarOutput, DisabledUpdatesWriteOnlyTheCursorSequences) {
  PseudoTerminal terminal(80);
  auto p = itemsBar(terminal.descriptor());
  p.disableProgressUpdates = true;
  p.clearOnFinish = false;
  ProgressBar bar{ProgressConfig(p)};
  bar.start(0.01);
  bar.handler({ProgressUpdateEvent::addItems(3)});
  bar.finish();
  EXPECT_EQ(terminal.read(hide + show), hide + show);
}

TEST(ProgressBarOutput, CustomEventsChangeAndDrawNothing) {
  PseudoTerminal terminal(80);
  ProgressBar bar{ProgressConfig(itemsBar(terminal.descriptor()))};
  terminal.read(hide);
  // auto makes a copy here, so the events below cannot change what is compared against.
  const auto before = bar.state();
  bar.handler({ProgressUpdateEvent::custom("a"), ProgressUpdateEvent::custom("b")});
  EXPECT_EQ(terminal.read(), "");
  const auto after = bar.state();
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(after.description, before.description);
  EXPECT_EQ(after.output, before.output);
}

TEST(ProgressBarOutput, RedrawLoopTicksUntilFinished) {
  PseudoTerminal terminal(80);
  ProgressConfig::Parameters p;
  p.terminal = terminal.descriptor();
  p.showTime = false;
  p.description = "Working";
  ProgressBar bar{ProgressConfig(p)};
  bar.start(0.01);
  bar.start(0.01);  // one loop only
  // The third spinner frame shows that the loop is advancing the iteration.
  const std::string third = "⠹ Working" + erase + "\r";
  // Earlier frames may arrive in the same read, so the text is searched for instead of compared
  // whole.
  EXPECT_NE(terminal.read(third).find(third), std::string::npos);
  bar.finish();
  terminal.read(show);
  // Taken once show has arrived, by which time the loop must have stopped: a later tick would
  // raise this number or write more bytes.
  const auto iteration = bar.state().iteration;
  EXPECT_EQ(terminal.read(), "");
  EXPECT_EQ(bar.state().iteration, iteration);
}

TEST(ProgressBarOutput, ConcurrentUpdatesNeverInterleaveLines) {
  // Wide enough for the longest line, so none is shortened or wrapped and the pattern below can
  // demand the full form.
  PseudoTerminal terminal(200);
  ProgressConfig::Parameters p = itemsBar(terminal.descriptor());
  p.totalItems = 800;
  std::string received;
  {
    ProgressBar bar{ProgressConfig(p)};
    std::atomic<bool> done = false;
    // Reads while the writers run, because a terminal's buffer is limited and a full one would
    // block them. Until join this thread alone touches received; after it the main thread may
    // append without a lock.
    std::thread reader([&] {
      while (!done) received += terminal.read({}, 100ms);
    });
    {
      // Leaving this block joins the jthreads, so all 4 x 200 updates are done before the count is
      // checked.
      std::vector<std::jthread> writers;
      for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&bar] {
          for (int i = 0; i < 200; ++i) bar.handler({ProgressUpdateEvent::addItems(1)});
        });
      }
    }
    EXPECT_EQ(bar.state().items, 800);
    done = true;
    reader.join();
  }
  received += terminal.read();
  ASSERT_EQ(received.rfind(hide, 0), 0u);
  const std::regex line("Pulling [0-9]+% \\([0-9]+ of 800 files\\)\x1b\\[K");
  std::size_t lines = 0;
  std::size_t start = hide.size();
  // Splits at carriage returns, starting behind the leading hide. Two drawings mixed together
  // would fail the pattern, and a skipped or doubled one would miss the count of 800, one line per
  // update.
  for (std::size_t end; (end = received.find('\r', start)) != std::string::npos; start = end + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(received.substr(start, end - start), line))
        << received.substr(start, end - start);
  }
  EXPECT_EQ(lines, 800u);
}

TEST(ProgressBarState, SetTasksFinishesOnceEveryKnownTotalIsMet) {
  struct Case {
    std::optional<std::int64_t> totalTasks;
    std::optional<std::int64_t> totalItems;
    std::int64_t items;
    std::int64_t tasks;
    bool finished;
  };
  // setItems does not finish the bar even at 10 of 10; setTasks makes the decision. An absent
  // total is left out of it, but at least one must exist: tasks 3 of 3 with items 9 of 10 stays
  // open, and 5 tasks without totals finish nothing.
  const Case cases[] = {
      {3, std::nullopt, 0, 3, true},
      {3, std::nullopt, 0, 2, false},
      {3, 10, 9, 3, false},
      {3, 10, 10, 3, true},
      {std::nullopt, std::nullopt, 0, 5, false},
      {std::nullopt, 10, 10, 0, true},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    ProgressConfig::Parameters p;
    p.terminal = pipe.writeEnd;
    p.totalTasks = c.totalTasks;
    p.totalItems = c.totalItems;
    ProgressBar bar{ProgressConfig(p)};
    bar.setItems(c.items);
    EXPECT_FALSE(bar.isFinished());
    bar.setTasks(c.tasks);
    EXPECT_EQ(bar.isFinished(), c.finished) << c.tasks;
  }
}

TEST(ProgressBarState, DescriptionStartsANewStep) {
  Pipe pipe;
  ProgressConfig::Parameters p;
  p.terminal = pipe.writeEnd;
  p.totalTasks = 5;
  ProgressBar bar{ProgressConfig(p)};
  // The first description already counts as a step, which is why tasks is 1 below although no task
  // event is sent.
  bar.handler({ProgressUpdateEvent::setDescription("a"), ProgressUpdateEvent::setSubDescription("x"),
               ProgressUpdateEvent::setTotalItems(4), ProgressUpdateEvent::addItems(2),
               ProgressUpdateEvent::setTotalSize(100), ProgressUpdateEvent::addSize(10),
               ProgressUpdateEvent::addSize(10)});
  // The bar is finished here so that the next description can be seen to open it again.
  bar.finish();
  auto s = bar.state();
  EXPECT_EQ(s.tasks, 1);
  EXPECT_EQ(s.subDescription, "x");
  EXPECT_EQ(s.items, 2);
  EXPECT_TRUE(s.sizeUpdateSpeed.has_value());

  // A new description raises tasks from 1 to 2 and clears what belonged to the step before: the
  // subdescription, the item and byte counts, their totals and the speed. totalTasks stays, as it
  // spans the steps.
  bar.handler({ProgressUpdateEvent::setDescription("b")});
  s = bar.state();
  EXPECT_EQ(s.description, "b");
  EXPECT_EQ(s.tasks, 2);
  EXPECT_EQ(s.subDescription, "");
  EXPECT_EQ(s.items, 0);
  EXPECT_EQ(s.size, 0);
  EXPECT_EQ(s.totalItems, std::nullopt);
  EXPECT_EQ(s.totalSize, std::nullopt);
  EXPECT_EQ(s.sizeUpdateSpeed, std::nullopt);
  EXPECT_EQ(s.totalTasks, 5);
  EXPECT_FALSE(s.finished);
}

TEST(ProgressBarState, ResetReturnsToTheConfiguredStart) {
  Pipe pipe;
  ProgressConfig::Parameters p;
  p.terminal = pipe.writeEnd;
  p.description = "initial";
  p.totalTasks = 5;
  ProgressBar bar{ProgressConfig(p)};
  bar.handler({ProgressUpdateEvent::setDescription("other"), ProgressUpdateEvent::setItemsName("blobs"),
               ProgressUpdateEvent::addItems(3)});
  const auto started = bar.state().startTime;
  bar.reset();
  const auto s = bar.state();
  EXPECT_EQ(s.description, "initial");
  EXPECT_EQ(s.itemsName, "");
  EXPECT_EQ(s.tasks, 0);
  // The description comes back from the configuration, but the total of 5 tasks given there does
  // not: after reset it is absent.
  EXPECT_EQ(s.totalTasks, std::nullopt);
  EXPECT_EQ(s.items, 0);
  // Greater or equal, since two readings of the clock can be the same.
  EXPECT_GE(s.startTime, started);
}

TEST(ProgressBarState, AddingToTotalsStartsFromZero) {
  Pipe pipe;
  ProgressConfig::Parameters p;
  p.terminal = pipe.writeEnd;
  ProgressBar bar{ProgressConfig(p)};
  bar.handler({ProgressUpdateEvent::addTotalSize(100), ProgressUpdateEvent::addTotalItems(2),
               ProgressUpdateEvent::addTotalTasks(1)});
  auto s = bar.state();
  EXPECT_EQ(s.totalSize, 100);
  EXPECT_EQ(s.totalItems, 2);
  EXPECT_EQ(s.totalTasks, 1);
  // Adding to an absent total started it at zero above, and here the same events add to the
  // existing values: 100 + 50 = 150 bytes, 2 + 3 = 5 items and 1 + 4 = 5 tasks.
  bar.handler({ProgressUpdateEvent::addTotalSize(50), ProgressUpdateEvent::addTotalItems(3),
               ProgressUpdateEvent::addTotalTasks(4), ProgressUpdateEvent::addTasks(2),
               ProgressUpdateEvent::addSize(7), ProgressUpdateEvent::addSize(3)});
  s = bar.state();
  EXPECT_EQ(s.totalSize, 150);
  EXPECT_EQ(s.totalItems, 5);
  EXPECT_EQ(s.totalTasks, 5);
  EXPECT_EQ(s.tasks, 2);
  EXPECT_EQ(s.size, 10);
  // The set events replace instead of adding, so the total may also go down, here from 150 to 9.
  bar.handler({ProgressUpdateEvent::setTotalSize(9), ProgressUpdateEvent::setSize(4),
               ProgressUpdateEvent::setItemsName("n")});
  s = bar.state();
  EXPECT_EQ(s.totalSize, 9);
  EXPECT_EQ(s.size, 4);
  EXPECT_EQ(s.itemsName, "n");
}

}  // namespace
