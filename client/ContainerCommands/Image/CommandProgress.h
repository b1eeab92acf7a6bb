// The progress display of one image command, drawn on standard error from
// the moment it is made. It is finished on every way out of the command,
// success or failure, so the terminal's line is settled and its cursor shown
// again; finishing it earlier by hand is allowed, a second finish does
// nothing.
#pragma once

#include <utility>

#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/ProgressConfig.h"

namespace ContainerCommands {

class CommandProgress {
 public:
  // Every image command redraws its display at this interval.
  static constexpr double redrawIntervalSeconds = 0.04;

  explicit CommandProgress(TerminalProgress::ProgressConfig config) : bar_(std::move(config)) {
    bar_.start(redrawIntervalSeconds);
  }
  ~CommandProgress() { finish(); }
  CommandProgress(const CommandProgress&) = delete;
  CommandProgress& operator=(const CommandProgress&) = delete;

  TerminalProgress::ProgressBar& bar() { return bar_; }
  // The bar's own handler, for the clients' progress side channels.
  TerminalProgress::ProgressHandler handler() {
    return [this](std::vector<TerminalProgress::ProgressUpdateEvent> events) { bar_.handler(events); };
  }
  // Starts the next step of the display: its description, then its items
  // name, drawn at once.
  void step(const std::string& description, const std::string& itemsName) {
    bar_.setDescription(description);
    bar_.setItemsName(itemsName);
  }
  // Not clearing the screen: the configuration says whether the line stays.
  void finish() { bar_.finish(false); }

 private:
  TerminalProgress::ProgressBar bar_;
};

}  // namespace ContainerCommands
