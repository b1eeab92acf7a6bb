/*
 * Turns pairs of samples into the text table of `stats`. CPU use is computed from both samples,
 * while the other measured columns show the later one, and a missing value becomes "--".
 */
#include "ContainerCommands/Container/StatsTable.h"

#include <cstdio>

#include "ContainerCommands/Output/TableOutput.h"

namespace ContainerCommands {

namespace {

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string pair(const std::optional<std::uint64_t>& first, const std::optional<std::uint64_t>& second) {
  return formatStatBytes(first) + " / " + formatStatBytes(second);
}

}  // namespace

// For example, 512 bytes give "0.50 KiB", 1048576 give "1.00 MiB" and 1610612736 give "1.50 GiB".
std::string formatStatBytes(const std::optional<std::uint64_t>& bytes) {
  if (!bytes) return "--";
  const double value = static_cast<double>(*bytes);
  if (value >= 1073741824.0) return formatted("%.2f GiB", value / 1073741824.0);
  if (value < 1048576.0) return formatted("%.2f KiB", value / 1024.0);
  return formatted("%.2f MiB", value / 1048576.0);
}

std::string cpuPercent(const ContainerResource::ContainerStats& first,
                       const ContainerResource::ContainerStats& second) {
  if (!first.cpuUsageUsec || !second.cpuUsageUsec) return "--";
  // The counters are unsigned, so subtracting a larger first value would wrap to a huge number;
  // such a pair counts as 0.
  const std::uint64_t used =
      *second.cpuUsageUsec > *first.cpuUsageUsec ? *second.cpuUsageUsec - *first.cpuUsageUsec : 0;
  // Has to match sampleInterval in ContainerStats.cpp. Growth of 500000 gives 25.00%, and 3000000
  // gives 150.00%.
  constexpr double intervalMicroseconds = 2'000'000.0;
  return formatted("%.2f%%", static_cast<double>(used) / intervalMicroseconds * 100.0);
}

// With no snapshots the table is the header row alone, which streaming shows before its first
// reading.
std::string Application::ContainerStats::statsTable(const std::vector<StatsSnapshot>& snapshots) {
  TableOutput table{.rows = {{"Container ID", "Cpu %", "Memory Usage", "Net Rx/Tx", "Block I/O", "Pids"}},
                    .spacing = 2};
  for (const auto& snapshot : snapshots) {
    const auto& stats = snapshot.stats2;
    table.rows.push_back({snapshot.container.id(), cpuPercent(snapshot.stats1, stats),
                          pair(stats.memoryUsageBytes, stats.memoryLimitBytes),
                          pair(stats.networkRxBytes, stats.networkTxBytes),
                          pair(stats.blockReadBytes, stats.blockWriteBytes),
                          stats.numProcesses ? std::to_string(*stats.numProcesses) : "--"});
  }
  return table.format();
}

}  // namespace ContainerCommands
