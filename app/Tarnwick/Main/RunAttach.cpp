#include "Tarnwick/Main/RunAttach.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Main/ModeOutput.h"

namespace RunAttach {

namespace {

// The notice is made before the handler can run: a handler may only write.
std::string interruptNotice;
struct sigaction previousDisposition {};

extern "C" void onInterrupt(int) {
  const char* bytes = interruptNotice.data();
  std::size_t left = interruptNotice.size();
  while (left > 0) {
    const auto written = ::write(STDERR_FILENO, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(130);
}

}  // namespace

void followLog(const std::string& id, CLIOutput output) {
  auto handle = Compose::openLogHandle(id);
  if (!handle) {
    output.warnErr("no log stream available for " + id);
    return;
  }
  try {
    Compose::followLogStreams({Compose::LogStream{"", id, *handle, true}}, std::nullopt, true,
                              [](const std::string& text) { Modes::writeStandardOutput(text); });
  } catch (...) {
    // What was printed stays printed; the exit code still decides the status.
  }
}

void armInterruptNotice(const std::string& id) {
  interruptNotice =
      "\ndetached — container " + id +
      " keeps running and will NOT be auto-removed (--rm removal runs after the attach): remove it "
      "later with `container delete " +
      id + "`\n";
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previousDisposition);
}

void disarmInterruptNotice() {
  ::sigaction(SIGINT, &previousDisposition, nullptr);
}

}  // namespace RunAttach
