// The application's live figures: one reading of a container's counters,
// the points of its statistics history, the platform's disk use and whether
// the platform's services answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "JSONCoding/Date.h"

namespace ContainerResource {
struct ContainerStats;
}

namespace Tarnwick {

struct StatsRecord {
  std::string id;
  std::optional<std::int64_t> cpuUsageUsec;
  std::optional<std::int64_t> memoryUsageBytes;
  std::optional<std::int64_t> memoryLimitBytes;
  std::optional<std::int64_t> networkRxBytes;
  std::optional<std::int64_t> networkTxBytes;
  std::optional<std::int64_t> blockReadBytes;
  std::optional<std::int64_t> blockWriteBytes;
  std::optional<std::int64_t> numProcesses;

  StatsRecord() = default;
  // The counters' 64 bits kept as signed values.
  explicit StatsRecord(const ContainerResource::ContainerStats& stats);

  friend bool operator==(const StatsRecord&, const StatsRecord&) = default;
};

struct StatsSample {
  std::string id;  // a random UUID
  JSONCoding::Date time;
  double cpuPercent = 0;
  std::int64_t memoryBytes = 0;
  std::int64_t memoryLimit = 0;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  double diskReadRate = 0;
  double diskWriteRate = 0;
  std::int64_t diskUsageBytes = 0;
  std::int64_t processes = 0;

  friend bool operator==(const StatsSample&, const StatsSample&) = default;
};

// `count` samples spread evenly over a time-ordered history, first and last
// included; the history itself when it is no longer or `count` is below 2.
std::vector<StatsSample> decimated(const std::vector<StatsSample>& samples, int count);

struct DiskUsage {
  struct Section {
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> active;
    std::optional<std::int64_t> sizeInBytes;
    std::optional<std::int64_t> reclaimable;
    friend bool operator==(const Section&, const Section&) = default;
  };
  std::optional<Section> containers;
  std::optional<Section> images;
  std::optional<Section> volumes;
  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

struct SystemState {
  struct Running {
    std::optional<std::string> version;
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Running, Stopped, Unknown> value = Unknown{};
  friend bool operator==(const SystemState&, const SystemState&) = default;
};

}  // namespace Tarnwick

template <>
struct std::hash<Tarnwick::StatsRecord> {
  std::size_t operator()(const Tarnwick::StatsRecord& value) const noexcept;
};
template <>
struct std::hash<Tarnwick::StatsSample> {
  std::size_t operator()(const Tarnwick::StatsSample& value) const noexcept;
};
template <>
struct std::hash<Tarnwick::DiskUsage> {
  std::size_t operator()(const Tarnwick::DiskUsage& value) const noexcept;
};
