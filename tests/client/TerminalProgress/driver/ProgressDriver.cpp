// Draws a progress bar on standard error in one of a few fixed scenarios, so
// that tests can watch it on a real terminal or read what it wrote.
//   ProgressDriver final|running|wrapped|narrow   then waits until killed
//   ProgressDriver plain|ansi                     then exits; prints the
//                                                 milliseconds it ran on stdout
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TerminalProgress/ProgressBar.h"

using namespace TerminalProgress;
using namespace std::chrono_literals;

namespace {

ProgressConfig::Parameters itemsBar() {
  ProgressConfig::Parameters p;
  p.terminal = STDERR_FILENO;
  p.description = "Pulling";
  p.itemsName = "files";
  p.showItems = true;
  p.showTime = false;
  p.totalItems = 10;
  p.clearOnFinish = false;
  return p;
}

void feedItems(ProgressBar& bar, int count) {
  for (int i = 0; i < count; ++i) {
    bar.handler({ProgressUpdateEvent::addItems(1), ProgressUpdateEvent::custom("ignored")});
    std::this_thread::sleep_for(20ms);
  }
}

[[noreturn]] void waitUntilKilled() {
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  const auto started = std::chrono::steady_clock::now();
  auto p = itemsBar();

  if (scenario == "final") {
    ProgressBar bar{ProgressConfig(p)};
    bar.start(0.04);
    feedItems(bar, 10);
    bar.finish();
    waitUntilKilled();
  }
  if (scenario == "running") {
    p.showSpinner = false;
    ProgressBar bar{ProgressConfig(p)};
    bar.start(0.04);
    feedItems(bar, 5);
    waitUntilKilled();
  }
  if (scenario == "wrapped") {
    // A bar line of 162 characters: longer than any terminal line it is shown on.
    p.description = "";
    p.showItems = false;
    p.showPercent = false;
    p.showProgressBar = true;
    p.width = 205;
    ProgressBar bar{ProgressConfig(p)};
    bar.start(0.04);
    feedItems(bar, 5);
    waitUntilKilled();
  }
  if (scenario == "narrow") {
    p.showSpinner = false;
    p.description = "Downloading";
    p.subDescription = "";
    ProgressBar bar{ProgressConfig(p)};
    bar.handler({ProgressUpdateEvent::setSubDescription("layers"), ProgressUpdateEvent::setTotalItems(4),
                 ProgressUpdateEvent::setItems(1), ProgressUpdateEvent::setTotalSize(10'485'760),
                 ProgressUpdateEvent::setSize(5'242'880)});
    bar.start(0.04);
    waitUntilKilled();
  }
  if (scenario == "plain" || scenario == "ansi") {
    p.outputMode = scenario == "plain" ? ProgressConfig::OutputMode::plain : ProgressConfig::OutputMode::ansi;
    p.showSpinner = false;
    p.totalItems = 250;
    p.clearOnFinish = scenario == "plain";
    ProgressBar bar{ProgressConfig(p)};
    bar.start(0.04);
    for (int i = 0; i < 250; ++i) {
      bar.addItems(1);
      std::this_thread::sleep_for(10ms);
    }
    bar.finish();
    const auto ran = std::chrono::steady_clock::now() - started;
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()));
    return 0;
  }
  std::fprintf(stderr, "unknown scenario\n");
  return 2;
}
