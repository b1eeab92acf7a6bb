#include "ContainerCommands/ProcessExit.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "TerminalProgress/ProgressBar.h"
#include "VantrelOS/SignalWatcher.h"

namespace ContainerCommands {

namespace {

std::array<std::uint64_t, 2> signalWatches{};

// Runs on the signal watcher's thread while the command may still be at work
// on the main thread, so the process ends without running static
// destructors under its feet; the output written so far is flushed first.
void endAfterSignal(int signalNumber) {
  resetTerminalCursor();
  std::fflush(nullptr);
  std::_Exit(128 + signalNumber);
}

}  // namespace

void resetTerminalCursor() {
  try {
    TerminalProgress::ProgressConfig::Parameters parameters;
    parameters.terminal = STDERR_FILENO;
    TerminalProgress::ProgressBar bar{TerminalProgress::ProgressConfig(std::move(parameters))};
    bar.resetCursor();
  } catch (...) {
    // Without a progress configuration there is no cursor to restore.
  }
}

void installExitHandling() {
  std::atexit([] { resetTerminalCursor(); });
  signalWatches[0] = VantrelOS::SignalWatcher::watch(SIGINT, endAfterSignal);
  signalWatches[1] = VantrelOS::SignalWatcher::watch(SIGTERM, endAfterSignal);
}

void restoreDefaultSignalDispositions() {
  for (std::uint64_t& watch : signalWatches) {
    if (watch != 0) VantrelOS::SignalWatcher::unwatch(watch);
    watch = 0;
  }
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

}  // namespace ContainerCommands
