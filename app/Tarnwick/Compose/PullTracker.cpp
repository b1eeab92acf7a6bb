/*
 * Folds progress events into running byte counts and the last description, and adds at most one
 * download line per batch. The lock covers a whole call, so concurrent batches are counted one
 * after another.
 */
#include "Tarnwick/Compose/PullTracker.h"

#include <algorithm>
#include <cstdio>

namespace Compose {

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr double bytesPerStepWithoutTotal = 32 * mebibyte;

template <class... Args>
std::string formatted(const char* format, Args... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

}  // namespace

std::vector<std::string> PullTracker::consume(
    const std::vector<TerminalProgress::ProgressUpdateEvent>& events) {
  using Kind = TerminalProgress::ProgressUpdateEvent::Kind;
  std::lock_guard guard(lock_);
  std::vector<std::string> lines;
  for (const auto& event : events) {
    switch (event.kind()) {
      case Kind::setDescription:
        if (!event.text().empty() && event.text() != description_) {
          description_ = event.text();
          lines.push_back(description_);
        }
        break;
      case Kind::addSize:
        completed_ += event.value();
        break;
      case Kind::addTotalSize:
        total_ += event.value();
        break;
      default:
        break;
    }
  }
  // Counts tenths of the total, or 32 MiB units without one: 50 of 200 bytes gives 2.5, so step 2
  // and 20%.
  const double exact = total_ >= 1 ? static_cast<double>(completed_) / static_cast<double>(total_) * 10
                                   : static_cast<double>(completed_) / bytesPerStepWithoutTotal;
  const auto step = static_cast<std::int64_t>(exact);
  // A batch that passes several steps prints one line for the last. A total that grows can lower
  // the step; no line follows until it exceeds lastBucket_ again.
  if (step > lastBucket_ && completed_ > 0) {
    lastBucket_ = step;
    // Capped at 100 for when more bytes arrive than were announced.
    const int percent = static_cast<int>(std::min<std::int64_t>(step, 10) * 10);
    if (total_ >= 1048576) {
      lines.push_back(
          formatted("downloaded %d%% (%.1f of %.1f MB)", percent, completed_ / mebibyte, total_ / mebibyte));
    } else if (total_ < 1) {
      lines.push_back(formatted("downloaded %.1f MB", completed_ / mebibyte));
    } else {
      lines.push_back("downloaded " + std::to_string(percent) + "%");
    }
  }
  return lines;
}

}  // namespace Compose
