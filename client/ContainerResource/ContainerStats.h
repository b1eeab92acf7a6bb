// One sample of a container's resource usage. A counter the service did not
// report is absent, which is not the same as a reported zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

struct ContainerStats {
  std::string id;
  std::optional<std::uint64_t> memoryUsageBytes;
  std::optional<std::uint64_t> memoryLimitBytes;
  // A running total in microseconds: a rate needs two samples.
  std::optional<std::uint64_t> cpuUsageUsec;
  std::optional<std::uint64_t> networkRxBytes;
  std::optional<std::uint64_t> networkTxBytes;
  std::optional<std::uint64_t> blockReadBytes;
  std::optional<std::uint64_t> blockWriteBytes;
  std::optional<std::uint64_t> numProcesses;

  ContainerStats(std::string id, std::optional<std::uint64_t> memoryUsageBytes,
                 std::optional<std::uint64_t> memoryLimitBytes, std::optional<std::uint64_t> cpuUsageUsec,
                 std::optional<std::uint64_t> networkRxBytes, std::optional<std::uint64_t> networkTxBytes,
                 std::optional<std::uint64_t> blockReadBytes, std::optional<std::uint64_t> blockWriteBytes,
                 std::optional<std::uint64_t> numProcesses)
      : id(std::move(id)),
        memoryUsageBytes(memoryUsageBytes),
        memoryLimitBytes(memoryLimitBytes),
        cpuUsageUsec(cpuUsageUsec),
        networkRxBytes(networkRxBytes),
        networkTxBytes(networkTxBytes),
        blockReadBytes(blockReadBytes),
        blockWriteBytes(blockWriteBytes),
        numProcesses(numProcesses) {}
};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::ContainerStats> {
  static void encode(Encoder& e, const ContainerResource::ContainerStats& value);
  static ContainerResource::ContainerStats decode(const Decoder& d);
};
