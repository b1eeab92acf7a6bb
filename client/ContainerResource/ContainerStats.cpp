/*
 * Converts one usage sample to JSON and back. Only the identifier is required; a counter that is
 * empty is left out when writing and comes back empty when read.
 */
#include "ContainerResource/ContainerStats.h"

namespace JSONCoding {

using ContainerResource::ContainerStats;

void Coding<ContainerStats>::encode(Encoder& e, const ContainerStats& value) {
  e.encode("id", value.id);
  // Presence decides, not the value: a counter holding 0 is still written, so a reader can tell it
  // from one that was not reported.
  e.encodeIfPresent("memoryUsageBytes", value.memoryUsageBytes);
  e.encodeIfPresent("memoryLimitBytes", value.memoryLimitBytes);
  e.encodeIfPresent("cpuUsageUsec", value.cpuUsageUsec);
  e.encodeIfPresent("networkRxBytes", value.networkRxBytes);
  e.encodeIfPresent("networkTxBytes", value.networkTxBytes);
  e.encodeIfPresent("blockReadBytes", value.blockReadBytes);
  e.encodeIfPresent("blockWriteBytes", value.blockWriteBytes);
  e.encodeIfPresent("numProcesses", value.numProcesses);
}

ContainerStats Coding<ContainerStats>::decode(const Decoder& d) {
  d.requireObject();
  auto id = d.decode<std::string>("id");
  auto memoryUsageBytes = d.decodeIfPresent<std::uint64_t>("memoryUsageBytes");
  auto memoryLimitBytes = d.decodeIfPresent<std::uint64_t>("memoryLimitBytes");
  auto cpuUsageUsec = d.decodeIfPresent<std::uint64_t>("cpuUsageUsec");
  auto networkRxBytes = d.decodeIfPresent<std::uint64_t>("networkRxBytes");
  auto networkTxBytes = d.decodeIfPresent<std::uint64_t>("networkTxBytes");
  auto blockReadBytes = d.decodeIfPresent<std::uint64_t>("blockReadBytes");
  auto blockWriteBytes = d.decodeIfPresent<std::uint64_t>("blockWriteBytes");
  auto numProcesses = d.decodeIfPresent<std::uint64_t>("numProcesses");
  // The eight counters share one type and are passed by position, so two swapped arguments would
  // still compile. Keep this order equal to the constructor's.
  return ContainerStats(std::move(id), memoryUsageBytes, memoryLimitBytes, cpuUsageUsec, networkRxBytes,
                        networkTxBytes, blockReadBytes, blockWriteBytes, numProcesses);
}

}  // namespace JSONCoding
