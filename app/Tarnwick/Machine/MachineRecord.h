// One machine as the application lists it: a flat copy of the machine
// service's snapshot, its dates as ISO 8601 text. Its identity is the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Tarnwick {

struct MachineRecord {
  std::string id;
  std::string statusRaw;  // "unknown", "stopped", "running" or "stopping"
  std::string imageReference;
  std::optional<std::string> ipAddress;
  std::int64_t cpus = 0;
  std::uint64_t memoryBytes = 0;
  std::optional<std::uint64_t> diskSize;
  std::optional<std::string> createdISO;
  std::optional<std::string> startedISO;
  std::string platform;   // "<os>/<architecture>"
  std::string homeMount;  // "ro", "rw" or "none"
  std::optional<std::string> containerId;
  bool isDefault = false;

  friend bool operator==(const MachineRecord&, const MachineRecord&) = default;
};

}  // namespace Tarnwick

template <>
struct std::hash<Tarnwick::MachineRecord> {
  std::size_t operator()(const Tarnwick::MachineRecord& record) const {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    const auto text = [&mix](const std::string& value) { mix(std::hash<std::string>()(value)); };
    const auto optionalText = [&](const std::optional<std::string>& value) {
      mix(value ? 1 : 0);
      if (value) text(*value);
    };
    text(record.id);
    text(record.statusRaw);
    text(record.imageReference);
    optionalText(record.ipAddress);
    mix(std::hash<std::int64_t>()(record.cpus));
    mix(std::hash<std::uint64_t>()(record.memoryBytes));
    mix(record.diskSize ? 1 : 0);
    if (record.diskSize) mix(std::hash<std::uint64_t>()(*record.diskSize));
    optionalText(record.createdISO);
    optionalText(record.startedISO);
    text(record.platform);
    text(record.homeMount);
    optionalText(record.containerId);
    mix(record.isDefault ? 1 : 0);
    return seed;
  }
};
