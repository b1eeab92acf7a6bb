// The readings of `stats`: two samples of each measured container and the
// table made of them ("Container ID", "Cpu %", "Memory Usage", "Net Rx/Tx",
// "Block I/O", "Pids").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ContainerStats.h"

namespace ContainerCommands {

struct Application::ContainerStats::StatsSnapshot {
  ContainerResource::ContainerSnapshot container;
  ContainerResource::ContainerStats stats1;
  // Equal to stats1 until a second sample was taken.
  ContainerResource::ContainerStats stats2;
};

// "--" when absent; GiB from 1073741824 bytes, KiB below 1048576, else MiB,
// each with two decimals.
std::string formatStatBytes(const std::optional<std::uint64_t>& bytes);
// The CPU time between the samples over the nominal 2 seconds, in percent
// with two decimals, not divided by the number of CPUs; "--" when either
// sample lacks the counter, 0 when it did not grow.
std::string cpuPercent(const ContainerResource::ContainerStats& first,
                       const ContainerResource::ContainerStats& second);

}  // namespace ContainerCommands
