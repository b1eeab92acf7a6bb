// Composes the progress line from the bar's state and shortens it to fit.
#include <algorithm>

#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/TerminalWidth.h"
#include "TerminalProgress/TextJoin.h"
#include "TerminalProgress/TextMeasure.h"

namespace TerminalProgress {

namespace {

// The limit is inclusive: draw compares with <=, so a total of 1,048,576 bytes still counts as
// small and 1,048,577 does not.
constexpr std::int64_t smallSizeLimit = 1'048'576;
const char* const resetColour = "\x1b[0m";
const char* const cyan = "\x1b[36m";
const char* const green = "\x1b[32m";
const char* const yellow = "\x1b[33m";
const char* const bold = "\x1b[1m";
const char* const dim = "\x1b[2m";

std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string line;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) line += separator;
    line += pieces[i];
  }
  return line;
}

// a × b ÷ c without overflowing 64 bits on the way; the result is clamped.
std::int64_t scaled(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The product of two 64-bit values fits in 128 bits, so only the quotient needs clamping. c must
  // not be zero; both callers check their total first.
  const __int128 result = static_cast<__int128>(a) * b / c;
  if (result > INT64_MAX) return INT64_MAX;
  if (result < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(result);
}

// draw compares these numbers with 0 to 4, so it relies on the enumerators' values and their
// order.
int levelNumber(ProgressBar::DetailLevel level) {
  return static_cast<int>(level);
}

}  // namespace

// Bytes take precedence; a byte total that is absent or below 1 falls through to the items, and
// with neither usable the text is "0%". Division drops the fraction, so 999 of 1,000 gives "99%",
// and a count beyond its total stays at "100%".
std::string ProgressBar::State::percent() const {
  std::int64_t p = 0;
  if (totalSize && *totalSize >= 1) {
    p = scaled(size, 100, *totalSize);
  } else if (totalItems && *totalItems >= 1) {
    p = scaled(items, 100, *totalItems);
  }
  return std::to_string(std::min<std::int64_t>(p, 100)) + "%";
}

// Absent until a first speed has been calculated; draw then falls back to the average since the
// start. A sample two intervals old or older reads as zero, as a stalled transfer would otherwise
// keep its last speed.
std::optional<std::string> ProgressBar::State::sizeSpeed(MonotonicTime now) const {
  if (sizeUpdateTime && *sizeUpdateTime <= now - 2 * speedInterval) {
    return formattedSizeSpeed(0, startTime, now);  // stale: nothing moved lately
  }
  return sizeUpdateSpeed;
}

// The baseline time and size move only when more than speedInterval has passed, so frequent calls
// do not shorten the span that is measured.
void ProgressBar::State::calculateSizeSpeed(MonotonicTime now) {
  if (!sizeUpdateTime) {
    // When the first bytes came in is unknown, only that they are here now.
    sizeUpdateTime = now;
    // Bytes counted up to here belong to the baseline and do not enter the first speed.
    sizeUpdateValue = size;
    return;
  }
  const std::int64_t delta = size - sizeUpdateValue;
  if (*sizeUpdateTime >= now - speedInterval) {
    // A provisional speed over the short span so far, given only until a full interval has been
    // measured; after that the last full measurement stands until the next.
    if (!sizeSpeedMeasured) sizeUpdateSpeed = formattedSizeSpeed(delta, *sizeUpdateTime, now);
    return;
  }
  sizeUpdateSpeed = formattedSizeSpeed(delta, *sizeUpdateTime, now);
  sizeSpeedMeasured = true;
  sizeUpdateTime = now;
  sizeUpdateValue = size;
}

// Escape sequences take no columns, and paint adds them only in colour mode.
std::size_t ProgressBar::measure(const std::string& text) const {
  if (config_.outputMode() == ProgressConfig::OutputMode::color) {
    return characterCount(removingEscapeSequences(text));
  }
  return characterCount(text);
}

std::string ProgressBar::paint(const char* start, const std::string& piece) const {
  if (config_.outputMode() != ProgressConfig::OutputMode::color) return piece;
  return concat({start, piece, resetColour});
}

// Returns the first line that fits, trying allDetailLevels in order. Without a terminal or a known
// width nothing is shortened.
std::string ProgressBar::draw(const State& state) const {
  std::optional<std::uint16_t> width;
  if (term_) width = terminalWidth(*term_);
  if (!width || *width == 0) return draw(state, DetailLevel::level0);
  // Keeps four columns free; raising the width to 5 first keeps the limit at 1 or more: 80 columns
  // give 76, 3 columns give 1.
  const std::size_t limit = static_cast<std::size_t>(std::max<int>(*width, 5) - 4);
  for (const auto level : allDetailLevels) {
    std::string line = draw(state, level);
    if (measure(line) <= limit) return line;
  }
  // No level fitted, so this line may be longer than the limit.
  return draw(state, DetailLevel::level6);
}

// Pieces are added from left to right. Speed is left out from level 1, sizes from 2, item counts
// from 3, the time from 4 and the descriptions from 5.
std::string ProgressBar::draw(const State& state, DetailLevel detail) const {
  const int level = levelNumber(detail);
  const ProgressTheme& theme = config_.theme();
  std::vector<std::string> pieces;

  if (config_.showSpinner() && !config_.showProgressBar()) {
    pieces.push_back(state.finished ? paint(green, theme.done())
                                    : paint(cyan, theme.getSpinnerIcon(state.iteration)));
  }

  if (config_.showTasks() && state.totalTasks) {
    const std::int64_t total = *state.totalTasks;
    pieces.push_back(paint(
        cyan, concat({"[", std::to_string(std::min(state.tasks, total)), "/", std::to_string(total), "]"})));
  }

  if (level <= 4 && config_.showDescription() && !state.description.empty()) {
    pieces.push_back(paint(bold, state.description));
    if (!state.subDescription.empty()) pieces.push_back(paint(bold, state.subDescription));
  }

  // A small total hides percentage, bar, sizes and speed, but not the item counts.
  const bool small = config_.ignoreSmallSize() && state.totalSize && *state.totalSize <= smallSizeLimit;

  // Unlike in percent(), a byte total of zero does not fall back to the items: percentage and bar
  // are then left out.
  std::optional<std::int64_t> total;
  std::int64_t current = 0;
  if (state.totalSize) {
    total = *state.totalSize;
    current = state.size;
  } else if (state.totalItems) {
    total = *state.totalItems;
    current = state.items;
  }
  if (total && *total > 0 && !small) {
    if (config_.showPercent()) {
      pieces.push_back(state.finished ? paint(green, "100%") : paint(yellow, state.percent()));
    }
    if (config_.showProgressBar()) {
      // The bar's length depends on the pieces already added, so they must all come before this
      // point. With a width of 120 and 20 columns used, 120 - 20 - 45 leaves 55 cells.
      const auto before = static_cast<std::int64_t>(measure(joined(pieces, " ")));
      const std::int64_t length = std::max<std::int64_t>(config_.width() - before - 45, 1);
      // The fill rounds down: 50 of 200 on 55 cells fills 13. Clamping keeps the count of blanks
      // below from going negative when the current value exceeds its total.
      const std::int64_t filled =
          state.finished ? length : std::clamp<std::int64_t>(scaled(current, length, *total), 0, length);
      std::string fill;
      // The glyph can be several bytes long, so it is appended as a string, once per cell.
      for (std::int64_t i = 0; i < filled; ++i) fill += theme.bar();
      const std::string empty(static_cast<std::size_t>(length - filled), ' ');
      pieces.push_back(concat({"|", paint(green, fill), empty, "|"}));
    }
  }

  if (level <= 2) {
    std::vector<std::string> group;
    if (config_.showItems() && state.items >= 1) {
      const std::string suffix = state.itemsName.empty() ? "" : concat({" ", state.itemsName});
      if (!state.finished) {
        std::string entry = formattedNumber(state.items);
        if (state.totalItems) entry = concat({entry, " of ", formattedNumber(*state.totalItems)});
        group.push_back(concat({entry, suffix}));
      } else if (state.totalItems) {
        // A finished line shows only the total; without one the item count disappears.
        group.push_back(concat({formattedNumber(*state.totalItems), suffix}));
      }
    }
    if (!small && state.size > 0 && level <= 1) {
      if (!state.finished) {
        std::string sizeText;
        if (config_.showSize()) {
          // Whole values get their decimal before the texts are combined, so 5 MB of 10 MB reads
          // "5.0/10.0 MB".
          sizeText = adjustFormattedSize(formattedByteCount(state.size));
          if (state.totalSize)
            sizeText = combineSize(sizeText, adjustFormattedSize(formattedByteCount(*state.totalSize)));
        }
        std::string speedText;
        if (level == 0 && config_.showSpeed()) {
          const auto speed = state.sizeSpeed();
          speedText = adjustFormattedSize(speed ? *speed : formattedSizeSpeed(state.size, state.startTime));
        }
        if (!sizeText.empty()) group.push_back(sizeText);
        if (!speedText.empty()) group.push_back(speedText);
      } else if (config_.showSize() && state.totalSize) {
        group.push_back(adjustFormattedSize(formattedByteCount(*state.totalSize)));
      }
    }
    // An empty group is skipped, or the line would show "()".
    if (!group.empty()) pieces.push_back(paint(dim, concat({"(", joined(group, ", "), ")"})));
  }

  if (level <= 3 && config_.showTime()) {
    pieces.push_back(paint(dim, concat({"[", formattedTime(secondsSinceStart(state.startTime)), "]"})));
  }

  return joined(pieces, " ");
}

}  // namespace TerminalProgress
