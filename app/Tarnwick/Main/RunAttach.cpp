/*
 * Follows a container's log by polling and, on request, answers SIGINT with a prepared notice.
 * followLog drains the log, sleeps 100 ms and repeats, asking isRunning about every two seconds
 * whether to go on. armInterruptNotice saves the former signal action for disarmInterruptNotice,
 * so arming has to come first.
 */
#include "Tarnwick/Main/RunAttach.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "ContainerResource/RuntimeStatus.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "VantrelOS/FileHandle.h"

namespace RunAttach {

namespace {

using namespace std::chrono_literals;

// The notice is made before the handler can run: a handler may only write.
std::string interruptNotice;
// Filled by armInterruptNotice. Arming twice without disarming in between would save onInterrupt
// itself here and lose the original action.
struct sigaction previousDisposition {};

// Calls only write and _exit, which are allowed in a signal handler. Status 130 is the shell
// convention of 128 plus the signal number, 2 for SIGINT.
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

// Everything readable now; false once reading fails.
bool copyAvailable(int descriptor) {
  char buffer[65536];
  while (true) {
    const auto count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    // Zero bytes means the end for now: the log may still grow, and the next call reads on from
    // the same offset.
    if (count == 0) return true;
    Modes::writeStandardOutput(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

bool isRunning(const std::string& id) {
  try {
    return ContainerAPIClient::ContainerClient().get(id).status == ContainerResource::RuntimeStatus::running;
  } catch (...) {
    // A failed lookup counts as not running, so followLog comes to an end instead of polling on.
    return false;
  }
}

}  // namespace

void followLog(const std::string& id, CLIOutput output) {
  std::optional<VantrelOS::FileHandle> log;
  try {
    log = ContainerAPIClient::ContainerClient().logs(id)[0];
  } catch (...) {
  }
  if (!log) {
    output.warnErr("no log stream available for " + id);
    return;
  }
  const int descriptor = log->fileDescriptor();
  // Starting at the present moment puts the first check right after the first drain, so a
  // container that has already stopped costs one pass and the final second.
  auto nextCheck = std::chrono::steady_clock::now();
  while (copyAvailable(descriptor)) {
    if (std::chrono::steady_clock::now() >= nextCheck) {
      if (!isRunning(id)) {
        // The last output may still be on its way into the log.
        std::this_thread::sleep_for(1s);
        copyAvailable(descriptor);
        break;
      }
      nextCheck = std::chrono::steady_clock::now() + 2s;
    }
    std::this_thread::sleep_for(100ms);
  }
  try {
    log->close();
  } catch (...) {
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
