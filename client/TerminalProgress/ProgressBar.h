// The one-line progress display of the command line. It keeps the counters
// of the current step, redraws the line at a fixed interval and on every
// change, and hides the terminal cursor while it runs.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TerminalProgress/ProgressConfig.h"
#include "TerminalProgress/ProgressFormatting.h"
#include "TerminalProgress/ProgressUpdateEvent.h"

namespace TerminalProgress {

class ProgressBar {
 public:
  // Lower levels show more; the line is shortened by moving up the levels.
  enum class DetailLevel { level0, level1, level2, level3, level4, level5, level6 };
  static constexpr std::array<DetailLevel, 7> allDetailLevels = {
      DetailLevel::level0, DetailLevel::level1, DetailLevel::level2, DetailLevel::level3,
      DetailLevel::level4, DetailLevel::level5, DetailLevel::level6};

  struct State {
    bool finished = false;
    std::int64_t iteration = 0;
    std::chrono::nanoseconds speedInterval = std::chrono::seconds(1);
    std::string description;
    std::string subDescription;
    std::string itemsName;
    std::int64_t tasks = 0;
    std::optional<std::int64_t> totalTasks;
    std::int64_t items = 0;
    std::optional<std::int64_t> totalItems;
    std::optional<MonotonicTime> sizeUpdateTime;
    std::int64_t sizeUpdateValue = 0;
    std::int64_t size = 0;
    std::optional<std::int64_t> totalSize;
    std::optional<std::string> sizeUpdateSpeed;
    bool sizeSpeedMeasured = false;  // a speed over a whole interval is known
    MonotonicTime startTime = MonotonicClock::now();
    std::optional<MonotonicTime> lastPlainRenderTime;
    std::string output;  // the text last handed to the output step

    // "0%" to "100%", from the bytes when their total is known, else the items.
    std::string percent() const;
    // The last computed speed, or the zero speed once it is two intervals old.
    std::optional<std::string> sizeSpeed(MonotonicTime now = MonotonicClock::now()) const;
    // Recomputes the speed at most once per interval; run after every size change.
    // The measurement starts at the step's first bytes, not at the start of the
    // bar; until a whole interval is measured, each change gives the average so
    // far, so a transfer done within an interval is not shown at the rate of
    // its first bytes over the wait before them.
    void calculateSizeSpeed(MonotonicTime now = MonotonicClock::now());
  };

  explicit ProgressBar(ProgressConfig config);
  // Stops the redraw loop and waits for it; writes nothing.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Starts the redraw loop unless one is running.
  void start(double intervalSeconds);

  // Applies the events in order.
  void handler(const std::vector<ProgressUpdateEvent>& events);

  void setItemsName(const std::string& itemsName, bool render = true);
  void addTasks(std::int64_t tasks, bool render = true);
  // Finishes the bar once every known total is reached.
  void setTasks(std::int64_t tasks, bool render = true);
  void addTotalTasks(std::int64_t totalTasks, bool render = true);
  void setTotalTasks(std::int64_t totalTasks, bool render = true);
  void addItems(std::int64_t items, bool render = true);
  void setItems(std::int64_t items, bool render = true);
  void addTotalItems(std::int64_t totalItems, bool render = true);
  void setTotalItems(std::int64_t totalItems, bool render = true);
  void addSize(std::int64_t size, bool render = true);
  void setSize(std::int64_t size, bool render = true);
  void addTotalSize(std::int64_t totalSize, bool render = true);
  void setTotalSize(std::int64_t totalSize, bool render = true);

  // A new step: counters restart, the task counter goes up. No redraw.
  void setDescription(const std::string& description);
  // Restarts the step's counters and sets the secondary text. No redraw.
  void setSubDescription(const std::string& subDescription);

  void resetCurrentTask();
  void reset();

  void finish(bool clearScreen = false);
  bool isFinished() const;
  void clear();
  void clearAndResetCursor();
  void resetCursor();

  // A copy of the current state.
  State state() const;

  // The line for a state, shortened to fit the terminal.
  std::string draw(const State& state) const;
  // The line at one detail level.
  std::string draw(const State& state, DetailLevel detail) const;

 private:
  void runLoop(std::stop_token stop, std::chrono::nanoseconds interval);
  template <class Change>
  void change(bool render, Change&& change);
  void render(State& state, bool force);
  void displayText(const std::string& text, State& state, const std::string& terminator);
  void display(const std::string& text);
  void finishLocked(State& state, bool clearScreen);
  void resetStep(State& state);
  std::size_t measure(const std::string& text) const;
  std::string paint(const char* start, const std::string& piece) const;

  const ProgressConfig config_;
  mutable std::mutex mutex_;
  State state_;
  const std::optional<int> term_;
  std::mutex termQueue_;  // every write to term_ holds it, so lines never interleave

  std::condition_variable_any wake_;
  bool loopRunning_ = false;
  std::jthread renderTask_;
};

}  // namespace TerminalProgress
