/*
 * Keeps the counters of a progress line and writes that line to a terminal descriptor. The setters
 * go through a shared helper that edits the state under one mutex and then redraws, while a
 * background thread redraws the same state at an interval. Both paths turn the state into text,
 * add escape sequences or line ends according to the output mode, and pass the bytes to one
 * writing routine with a mutex of its own. The state mutex is taken before the writing mutex,
 * never the other way round. Finishing marks the state, stops the thread and writes or erases the
 * last line; a later step reset clears that mark, but redrawing at an interval then needs a new
 * start.
 */
#include "TerminalProgress/ProgressBar.h"

#include <unistd.h>

#include <cerrno>

#include "TerminalProgress/TerminalWidth.h"
#include "TerminalProgress/TextJoin.h"
#include "TerminalProgress/TextMeasure.h"

namespace TerminalProgress {

namespace {

constexpr std::chrono::nanoseconds plainInterval = std::chrono::seconds(1);
const std::string hideCursor = "\x1b[?25l";
const std::string showCursor = "\x1b[?25h";
const std::string eraseToEndOfLine = "\x1b[K";
const std::string cursorUp = "\x1b[1A";

// Plain output accepts any descriptor, while the other modes need a real terminal because they
// move the cursor. An empty result turns display() into a no-op, yet the counters are still kept.
std::optional<int> outputHandle(const ProgressConfig& config) {
  if (config.outputMode() == ProgressConfig::OutputMode::plain) return config.terminal();
  if (::isatty(config.terminal()) == 1) return config.terminal();
  return std::nullopt;
}

// A line is due in plain mode when none was written within the last second.
bool plainLineDue(ProgressBar::State& state) {
  const auto now = MonotonicClock::now();
  // The first call has no earlier time and is due at once. Answering true also records the time,
  // so a caller that gets true is expected to write its line; the loop and the setters share this
  // one limit.
  if (state.lastPlainRenderTime && now - *state.lastPlainRenderTime < plainInterval) return false;
  state.lastPlainRenderTime = now;
  return true;
}

}  // namespace

// term_ is computed from config_, not from the moved-from parameter; this relies on config_ being
// declared before term_ in the class.
ProgressBar::ProgressBar(ProgressConfig config) : config_(std::move(config)), term_(outputHandle(config_)) {
  state_.startTime = MonotonicClock::now();
  state_.description = config_.initialDescription();
  state_.itemsName = config_.initialItemsName();
  state_.totalTasks = config_.initialTotalTasks();
  state_.totalItems = config_.initialTotalItems();
  state_.totalSize = config_.initialTotalSize();
  if (config_.outputMode() != ProgressConfig::OutputMode::plain) display(hideCursor);
}

ProgressBar::~ProgressBar() {
  // The join happens without mutex_, because the loop must take that mutex again to leave its
  // wait. The cursor hidden by the constructor is not restored here, so finish(),
  // clearAndResetCursor() or resetCursor() has to run earlier.
  if (renderTask_.joinable()) {
    renderTask_.request_stop();
    renderTask_.join();
  }
}

void ProgressBar::start(double intervalSeconds) {
  std::lock_guard lock(mutex_);
  if (loopRunning_) return;
  // A loop that ended (the bar finished) is replaced by a new one.
  if (renderTask_.joinable()) renderTask_.join();
  // Seconds become whole nanoseconds: 0.25 gives 250,000,000.
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(intervalSeconds * 1e9));
  // Set before the thread exists, so a second start() sees a running loop. The new thread blocks
  // on mutex_ until this method returns.
  loopRunning_ = true;
  renderTask_ = std::jthread([this, interval](std::stop_token stop) { runLoop(stop, interval); });
}

void ProgressBar::runLoop(std::stop_token stop, std::chrono::nanoseconds interval) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (state_.finished) break;
    if (term_ && !config_.disableProgressUpdates()) {
      const bool plain = config_.outputMode() == ProgressConfig::OutputMode::plain;
      if (!plain || plainLineDue(state_)) displayText(draw(state_), state_, plain ? "\n" : "\r");
    }
    // Counts passes of the loop, including those where nothing was written because updates are
    // disabled or no plain line was due.
    state_.iteration += 1;
    // The mutex is released while waiting; a stop request wakes the wait.
    wake_.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) break;
  }
  // Written while mutex_ is still held and as the thread's last use of shared state. A start()
  // that reads false can therefore join the thread under the mutex without a deadlock.
  loopRunning_ = false;
}

void ProgressBar::handler(const std::vector<ProgressUpdateEvent>& events) {
  using Kind = ProgressUpdateEvent::Kind;
  // Each event locks and redraws on its own through the setter's default arguments, so another
  // thread may see the state between two events of one batch. The caller must not hold mutex_.
  for (const auto& event : events) {
    switch (event.kind()) {
      case Kind::setDescription:
        setDescription(event.text());
        break;
      case Kind::setSubDescription:
        setSubDescription(event.text());
        break;
      case Kind::setItemsName:
        setItemsName(event.text());
        break;
      case Kind::addTasks:
        addTasks(event.value());
        break;
      case Kind::setTasks:
        setTasks(event.value());
        break;
      case Kind::addTotalTasks:
        addTotalTasks(event.value());
        break;
      case Kind::setTotalTasks:
        setTotalTasks(event.value());
        break;
      case Kind::addItems:
        addItems(event.value());
        break;
      case Kind::setItems:
        setItems(event.value());
        break;
      case Kind::addTotalItems:
        addTotalItems(event.value());
        break;
      case Kind::setTotalItems:
        setTotalItems(event.value());
        break;
      case Kind::addSize:
        addSize(event.value());
        break;
      case Kind::setSize:
        setSize(event.value());
        break;
      case Kind::addTotalSize:
        addTotalSize(event.value());
        break;
      case Kind::setTotalSize:
        setTotalSize(event.value());
        break;
      case Kind::custom:
        break;  // meant for other consumers
    }
  }
}

// Changes the state under the mutex, then takes the mutex again to redraw, so
// two setters may interleave their redraws but never their changes.
template <class Change>
void ProgressBar::change(bool render, Change&& change) {
  {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  if (render && term_ && !config_.disableProgressUpdates()) {
    std::lock_guard lock(mutex_);
    // The qualifier is needed because the bool parameter hides the method of the same name.
    // Without force, a finished bar is not redrawn, though its counters have already changed.
    this->render(state_, false);
  }
}

void ProgressBar::setItemsName(const std::string& itemsName, bool render) {
  change(render, [&](State& s) { s.itemsName = itemsName; });
}

void ProgressBar::addTasks(std::int64_t tasks, bool render) {
  change(render, [&](State& s) { s.tasks += tasks; });
}

void ProgressBar::setTasks(std::int64_t tasks, bool render) {
  change(render, [&](State& s) { s.tasks = tasks; });
  // Works on a copy because finish() takes mutex_ itself and must be called without it.
  const State copy = state();
  bool anyCounts = false;
  bool allMet = true;
  auto consider = [&](std::int64_t current, const std::optional<std::int64_t>& total) {
    // An absent or non-positive total has no say in whether the bar is done.
    if (!total || *total <= 0) return;
    anyCounts = true;
    allMet = allMet && current == *total;
  };
  consider(copy.tasks, copy.totalTasks);
  consider(copy.items, copy.totalItems);
  consider(copy.size, copy.totalSize);
  // With totals of 3 tasks and 100 bytes, setTasks(3) finishes the bar if the size is already 100,
  // but not if it is 40. The match must be exact, and with no usable total the bar stays open. The
  // other setters do not make this check, so tasks should be set after the items and bytes are up
  // to date.
  if (anyCounts && allMet) finish(false);
}

void ProgressBar::addTotalTasks(std::int64_t totalTasks, bool render) {
  // A missing total counts as zero: adding 5 twice to an unset total gives 5, then 10.
  change(render, [&](State& s) { s.totalTasks = s.totalTasks.value_or(0) + totalTasks; });
}

void ProgressBar::setTotalTasks(std::int64_t totalTasks, bool render) {
  change(render, [&](State& s) { s.totalTasks = totalTasks; });
}

void ProgressBar::addItems(std::int64_t items, bool render) {
  change(render, [&](State& s) { s.items += items; });
}

void ProgressBar::setItems(std::int64_t items, bool render) {
  change(render, [&](State& s) { s.items = items; });
}

void ProgressBar::addTotalItems(std::int64_t totalItems, bool render) {
  change(render, [&](State& s) { s.totalItems = s.totalItems.value_or(0) + totalItems; });
}

void ProgressBar::setTotalItems(std::int64_t totalItems, bool render) {
  change(render, [&](State& s) { s.totalItems = totalItems; });
}

void ProgressBar::addSize(std::int64_t size, bool render) {
  change(render, [&](State& s) {
    s.size += size;
    // Runs in the same locked change as the new size, so the speed is computed from that size and
    // no reader sees one without the other.
    s.calculateSizeSpeed();
  });
}

void ProgressBar::setSize(std::int64_t size, bool render) {
  change(render, [&](State& s) {
    s.size = size;
    s.calculateSizeSpeed();
  });
}

void ProgressBar::addTotalSize(std::int64_t totalSize, bool render) {
  change(render, [&](State& s) { s.totalSize = s.totalSize.value_or(0) + totalSize; });
}

void ProgressBar::setTotalSize(std::int64_t totalSize, bool render) {
  change(render, [&](State& s) { s.totalSize = totalSize; });
}

void ProgressBar::setDescription(const std::string& description) {
  // The reset locks mutex_ itself and must return before the lock below, since std::mutex is not
  // recursive. It also clears the finished mark and the item and size totals, including those
  // taken from the configuration, so totals for a new step are set after this call.
  resetCurrentTask();
  std::lock_guard lock(mutex_);
  state_.description = description;
  state_.subDescription.clear();
  // The counter starts at 0, so the first description makes it task 1.
  state_.tasks += 1;
}

void ProgressBar::setSubDescription(const std::string& subDescription) {
  resetCurrentTask();
  std::lock_guard lock(mutex_);
  state_.subDescription = subDescription;
}

// Returns the per-step fields to their initial values; the description,
// items name, task counters and start time stay.
void ProgressBar::resetStep(State& s) {
  // A default-constructed state supplies the values, so the initialisers in the struct stay the
  // one source of what a fresh step looks like. A field added to the state survives a step unless
  // it is also copied here.
  const State initial;
  s.finished = initial.finished;
  s.iteration = initial.iteration;
  s.speedInterval = initial.speedInterval;
  s.subDescription = initial.subDescription;
  s.items = initial.items;
  s.totalItems = initial.totalItems;
  s.sizeUpdateTime = initial.sizeUpdateTime;
  s.sizeUpdateValue = initial.sizeUpdateValue;
  s.size = initial.size;
  s.totalSize = initial.totalSize;
  s.sizeUpdateSpeed = initial.sizeUpdateSpeed;
  s.sizeSpeedMeasured = initial.sizeSpeedMeasured;
  s.lastPlainRenderTime = initial.lastPlainRenderTime;
  s.output = initial.output;
}

void ProgressBar::resetCurrentTask() {
  std::lock_guard lock(mutex_);
  resetStep(state_);
}

void ProgressBar::reset() {
  std::lock_guard lock(mutex_);
  resetStep(state_);
  state_.description = config_.initialDescription();
  // The items name and the task total become empty here; they do not return to their configured
  // values.
  state_.itemsName = "";
  state_.tasks = 0;
  state_.totalTasks.reset();
  state_.startTime = MonotonicClock::now();
}

void ProgressBar::finish(bool clearScreen) {
  std::lock_guard lock(mutex_);
  finishLocked(state_, clearScreen);
}

// Needs mutex_ held by the caller. It only asks the loop to stop and does not join it, as the loop
// needs the same mutex to end.
void ProgressBar::finishLocked(State& s, bool clearScreen) {
  // The first call decides how the bar ends; a later finish(true) erases nothing.
  if (s.finished) return;
  s.finished = true;
  if (renderTask_.joinable()) renderTask_.request_stop();
  wake_.notify_all();
  if (clearScreen) {
    displayText("", s, "\r");
  } else if (config_.disableProgressUpdates() || config_.clearOnFinish()) {
    // With updates disabled, the line is still erased if the configuration asks for clearing;
    // otherwise nothing is written for it.
    if (config_.clearOnFinish()) displayText("", s, "\r");
  } else {
    // The last line bypasses the one-second limit of plain mode, so the final counters appear even
    // right after another line. The newline keeps it on screen.
    displayText(draw(s), s, "\n");
  }
  if (config_.outputMode() != ProgressConfig::OutputMode::plain) resetCursor();
}

bool ProgressBar::isFinished() const {
  std::lock_guard lock(mutex_);
  return state_.finished;
}

void ProgressBar::clear() {
  std::lock_guard lock(mutex_);
  // Only the visible line goes; the counters stay, and a running loop draws them again on its next
  // pass.
  displayText("", state_, "\r");
}

void ProgressBar::clearAndResetCursor() {
  std::lock_guard lock(mutex_);
  displayText("", state_, "\r");
  if (config_.outputMode() != ProgressConfig::OutputMode::plain) resetCursor();
}

void ProgressBar::resetCursor() {
  // Takes no state mutex, which lets finishLocked() call it while holding that mutex. The output
  // mode is left to the caller to check.
  display(showCursor);
}

ProgressBar::State ProgressBar::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ProgressBar::render(State& s, bool force) {
  if (!term_ || config_.disableProgressUpdates()) return;
  const char* terminator;
  const bool plain = config_.outputMode() == ProgressConfig::OutputMode::plain;
  // A forced redraw skips both the finished check and the plain-mode limit.
  if (force) {
    terminator = plain ? "\n" : "\r";
  } else {
    if (s.finished) return;
    terminator = "\r";
    if (plain) {
      if (!plainLineDue(s)) return;
      terminator = "\n";
    }
  }
  displayText(draw(s), s, terminator);
}

void ProgressBar::displayText(const std::string& text, State& s, const std::string& terminator) {
  s.output = text;
  if (config_.outputMode() == ProgressConfig::OutputMode::plain) {
    // Plain output has no way to erase a line, so the empty text used for clearing writes nothing.
    if (!text.empty()) display(concat({text, terminator}));
    return;
  }
  std::string suffix;
  if (!terminator.empty() && terminator.back() == '\r' && term_) {
    const auto width = terminalWidth(*term_);
    if (width && *width >= 1) {
      // A line longer than the terminal wraps; going back up to its first row
      // lets the next redraw overwrite it instead of scrolling.
      const auto count = static_cast<std::int64_t>(measure(text));
      // At width 80, 200 columns of text fill three rows and need two moves up; exactly 80 columns
      // need none.
      const std::int64_t lines = std::max<std::int64_t>((count - 1) / *width, 0);
      for (std::int64_t i = 0; i < lines; ++i) suffix += cursorUp;
    }
  }
  // The erase comes before the carriage return: after it, the cursor would be at column one and
  // the erase would wipe the new text. Joining the parts into one string puts them under a single
  // hold of the writing mutex.
  display(concat({text, eraseToEndOfLine, terminator, suffix}));
}

void ProgressBar::display(const std::string& text) {
  if (!term_) return;
  // Callers may already hold mutex_, so nothing below may take it.
  std::lock_guard queue(termQueue_);
  const char* bytes = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(*term_, bytes, left);
    // An interrupted write is retried, and a partial one continues from the first unwritten byte.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // write failures are ignored
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::fsync(*term_);  // fails on terminals and pipes; ignored
}

}  // namespace TerminalProgress
