// The stats mode: three samples of one container's counters, two seconds
// apart. It always ends with status 0.
#include <chrono>
#include <optional>
#include <thread>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/Modes.h"

namespace {

std::string pair(const char* key, const std::optional<std::int64_t>& value) {
  return std::string(key) + "=" + (value ? std::to_string(*value) : "nil");
}

}  // namespace

namespace Modes {

std::string statsLine(const Tarnwick::StatsRecord& record) {
  return pair("cpuUsec", record.cpuUsageUsec) + " " + pair("mem", record.memoryUsageBytes) + " " +
         pair("limit", record.memoryLimitBytes) + " " + pair("rx", record.networkRxBytes) + " " +
         pair("tx", record.networkTxBytes) + " " + pair("blockR", record.blockReadBytes) + " " +
         pair("blockW", record.blockWriteBytes) + " " + pair("pids", record.numProcesses);
}

void statsMode(const std::string& id) {
  for (int sample = 0; sample < 3; ++sample) {
    std::vector<Tarnwick::StatsRecord> records;
    try {
      records = ContainerService::stats({id});
    } catch (...) {
      // A container whose counters cannot be read is only missing from the answer.
    }
    printLine(records.empty() ? "no stats for " + id : statsLine(records.front()));
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  exitProcess(0);
}

}  // namespace Modes
