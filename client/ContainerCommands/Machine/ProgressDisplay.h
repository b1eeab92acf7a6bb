// A progress bar that is finished (without clearing the screen) on every way
// out of the scope that started it.
#pragma once

#include "TerminalProgress/ProgressBar.h"

namespace ContainerCommands {

class ScopedProgressBar {
 public:
  explicit ScopedProgressBar(TerminalProgress::ProgressConfig config) : bar_(std::move(config)) {
    bar_.start(0.04);
  }
  ~ScopedProgressBar() { bar_.finish(false); }
  ScopedProgressBar(const ScopedProgressBar&) = delete;
  ScopedProgressBar& operator=(const ScopedProgressBar&) = delete;

  TerminalProgress::ProgressBar& bar() { return bar_; }
  // Finishing twice is harmless.
  void finish() { bar_.finish(false); }

 private:
  TerminalProgress::ProgressBar bar_;
};

}  // namespace ContainerCommands
