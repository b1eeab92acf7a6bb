// `stats`: CPU, memory, network and block I/O of running containers, from
// two samples taken 2 seconds apart. The table format streams on the
// terminal's alternate screen until SIGINT or SIGTERM; --no-stream and the
// other formats take one reading.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ContainerCommands/Container/StatsTable.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOS/AsyncSignalHandler.h"

namespace ContainerCommands {

using ContainerAPIClient::ContainerClient;
using ContainerResource::ContainerListFilters;
using ContainerResource::ContainerSnapshot;
using ContainerResource::RuntimeStatus;
using StatsSnapshot = Application::ContainerStats::StatsSnapshot;

namespace {

constexpr std::chrono::seconds sampleInterval{2};

// Waits the whole time unless a stop is requested, which ends it with a
// CancellationError.
void sleepFor(std::chrono::seconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
}

// The named containers in any state (each one must exist), or every running one.
std::vector<ContainerSnapshot> chooseContainers(const ContainerClient& client,
                                                const std::vector<std::string>& ids) {
  if (ids.empty()) return client.list(ContainerListFilters({}, RuntimeStatus::running, {}));
  auto listed = client.list(ContainerListFilters(ids, std::nullopt, {}));
  for (const auto& id : ids) {
    bool found = false;
    for (const auto& snapshot : listed) found = found || snapshot.id() == id;
    if (!found) throw VantrelError(VantrelError::Code::notFound, "no such container: " + id);
  }
  return listed;
}

std::vector<StatsSnapshot> collectStats(const ContainerClient& client,
                                        const std::vector<ContainerSnapshot>& containers,
                                        std::stop_token stop) {
  std::vector<StatsSnapshot> snapshots;
  for (const auto& container : containers) {
    if (container.status != RuntimeStatus::running) continue;
    try {
      auto sample = client.stats(container.id());
      snapshots.push_back({container, sample, sample});
    } catch (...) {
      // Left out of this reading.
    }
  }
  if (snapshots.empty()) return snapshots;
  sleepFor(sampleInterval, stop);
  for (auto& snapshot : snapshots) {
    try {
      snapshot.stats2 = client.stats(snapshot.container.id());
    } catch (...) {
      // The first sample stands.
    }
  }
  return snapshots;
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void clearScreen() {
  writeOut("\x1b[H\x1b[J");
}

void runStreaming(const std::vector<std::string>& containerIds, std::stop_token stop) {
  const ContainerClient client;
  if (!containerIds.empty()) chooseContainers(client, containerIds);
  clearScreen();
  writeOut(Application::ContainerStats::statsTable({}) + "\n");
  for (;;) {
    try {
      const auto snapshots = collectStats(client, chooseContainers(client, containerIds), stop);
      clearScreen();
      writeOut(Application::ContainerStats::statsTable(snapshots) + "\n");
      if (snapshots.empty()) sleepFor(sampleInterval, stop);
    } catch (...) {
      if (stop.stop_requested()) throw;
      clearScreen();
      writeOut("error collecting stats: " + describeError(std::current_exception()) + "\n");
      sleepFor(sampleInterval, stop);
    }
  }
}

}  // namespace

void Application::ContainerStats::run() {
  if (format != ListFormat::table || noStream) {
    const ContainerClient client;
    const auto snapshots = collectStats(client, chooseContainers(client, containers), {});
    std::vector<ContainerResource::ContainerStats> samples;
    for (const auto& snapshot : snapshots) samples.push_back(snapshot.stats2);
    Output::render(samples, format, JSONOptions::compact, [&snapshots] { return statsTable(snapshots); });
    return;
  }

  // The signals end the streaming, which restores the screen, not the process.
  restoreDefaultSignalDispositions();
  writeOut("\x1b[?1049h\x1b[?25l");
  std::exception_ptr failure;
  {
    const auto handler = VantrelOS::AsyncSignalHandler::create({SIGINT, SIGTERM});
    auto signals = handler->signals();
    std::jthread refresh([&](std::stop_token stop) {
      try {
        runStreaming(containers, stop);
      } catch (const VantrelExtras::CancellationError&) {
        // Ended by a signal.
      } catch (...) {
        failure = std::current_exception();
      }
      handler->cancel();
    });
    // A signal, or the end of the sequence once the refresh task has ended.
    signals.next();
    refresh.request_stop();
  }
  writeOut("\x1b[?25h\x1b[?1049l");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ContainerCommands
