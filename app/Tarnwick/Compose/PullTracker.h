// Turns the progress events of one image pull into a few readable lines:
// each new description, and a "downloaded" line per tenth of the announced
// size (or per 32 MiB when no size was announced).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TerminalProgress/ProgressUpdateEvent.h"

namespace Compose {

class PullTracker {
 public:
  // Folds one batch of events in; returns the lines to show, possibly none.
  // May be called from any thread.
  std::vector<std::string> consume(const std::vector<TerminalProgress::ProgressUpdateEvent>& events);

 private:
  std::mutex lock_;
  std::string description_;
  std::int64_t completed_ = 0;
  std::int64_t total_ = 0;
  std::int64_t lastBucket_ = 0;
};

}  // namespace Compose
