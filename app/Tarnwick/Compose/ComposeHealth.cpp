// Waiting for a dependency's healthcheck to pass before its dependants are
// created.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "VantrelExtras/CancellationError.h"

namespace Compose {

namespace {

// The probes that did not answer in time before the wait gives up.
constexpr std::int64_t abandonedLimit = 3;

// Whether the container still runs; a listing that fails says nothing
// against it.
bool stillRunning(const std::string& container) {
  std::vector<Tarnwick::ContainerRecord> records;
  try {
    records = ContainerService::listContainers();
  } catch (...) {
    return true;
  }
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const auto& record) { return record.id == container; });
  return found != records.end() && found->state() == Tarnwick::ContainerState::running;
}

// Nothing ever notifies the condition variable and the predicate is false throughout, so the wait
// ends when the pause runs out or a stop is requested. The stop token is checked afterwards
// because both endings look alike here.
void sleepFor(std::chrono::duration<double> pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(pause),
                 [] { return false; });
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
}

}  // namespace

// Returns on the first probe that exits with 0; the other ways out are exceptions. The stop token
// is looked at in the pause between probes, so a stop requested while a probe runs takes effect
// once that probe has come back without success.
void waitHealthy(const std::string& service, const std::string& container, const Healthcheck& healthcheck,
                 const Diagnostic& diagnostic, std::stop_token stop) {
  const auto say = [&](const std::string& line) {
    if (diagnostic) diagnostic(line);
  };
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::duration<double> startPeriod(healthcheck.startPeriod);
  // Failures count nonzero exits and unanswered probes alike, but not until the start period is
  // over. Abandoned counts unanswered probes from the first one on, so three of them end the wait
  // even inside a long start period.
  std::int64_t failures = 0;
  std::int64_t abandoned = 0;
  for (std::int64_t probe = 1;; ++probe) {
    const std::string head = service + ": health probe #" + std::to_string(probe) + " \u2014 ";
    try {
      const auto result = ContainerService::exec(container, probeCommand(healthcheck),
                                                 std::chrono::duration<double>(healthcheck.timeout), false);
      say(head + "exit " + std::to_string(result.exitCode));
      if (result.exitCode == 0) return;
    } catch (...) {
      // Whatever went wrong, the probe gave no answer.
      ++abandoned;
      say(head + "timed out (abandoned " + std::to_string(abandoned) + "/3)");
      // The current probe is not yet in failures at this point. With two earlier unanswered probes
      // counted in both, failures is 2 and abandoned is 3, and the error reports 3.
      if (abandoned >= abandonedLimit) throw Error::unhealthy(service, std::max(failures, abandoned));
    }
    // Checked before the failure is counted, so that a container that has stopped is reported as
    // exited and not as unhealthy.
    if (!stillRunning(container)) throw Error::dependencyExited(service);
    if (std::chrono::steady_clock::now() - started >= startPeriod) {
      ++failures;
      if (failures >= healthcheck.retries) throw Error::unhealthy(service, failures);
    }
    sleepFor(std::chrono::duration<double>(healthcheck.interval), stop);
  }
}

}  // namespace Compose
