/*
 * Turns a container's raw counters into a record, thins out a history of samples, and hashes the
 * records for use as keys in unordered containers. The hashes share one scheme: a seed passes by
 * reference through the combine helpers, which fold in one field after another, so the order of
 * the fields matters. An absent counter stays absent in the conversion instead of becoming zero.
 */
#include "Tarnwick/Models/StatsRecords.h"

#include <cmath>

#include "ContainerResource/ContainerStats.h"

namespace Tarnwick {

namespace {

std::optional<std::int64_t> signedCount(const std::optional<std::uint64_t>& count) {
  if (!count) return std::nullopt;
  // Counts from 2^63 up turn negative: 2^64 - 1 becomes -1.
  return static_cast<std::int64_t>(*count);
}

void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void combineOptional(std::size_t& seed, const std::optional<T>& value) {
  // Presence goes in first, so an absent figure and a present 0 take different steps.
  combine(seed, value.has_value());
  if (value) combine(seed, std::hash<T>()(*value));
}

}  // namespace

StatsRecord::StatsRecord(const ContainerResource::ContainerStats& stats)
    : id(stats.id),
      cpuUsageUsec(signedCount(stats.cpuUsageUsec)),
      memoryUsageBytes(signedCount(stats.memoryUsageBytes)),
      memoryLimitBytes(signedCount(stats.memoryLimitBytes)),
      networkRxBytes(signedCount(stats.networkRxBytes)),
      networkTxBytes(signedCount(stats.networkTxBytes)),
      blockReadBytes(signedCount(stats.blockReadBytes)),
      blockWriteBytes(signedCount(stats.blockWriteBytes)),
      numProcesses(signedCount(stats.numProcesses)) {}

std::vector<StatsSample> decimated(const std::vector<StatsSample>& samples, int count) {
  const auto n = static_cast<long>(samples.size());
  // A count of 1 would divide by zero below; with n above count the step exceeds 1, so no sample
  // is picked twice.
  if (count < 2 || n <= count) return samples;
  const double step = static_cast<double>(n - 1) / static_cast<double>(count - 1);
  std::vector<StatsSample> result;
  result.reserve(static_cast<std::size_t>(count));
  // Ten samples cut to 5 give a step of 2.25 and the indices 0, 2, 5, 7 and 9.
  for (int i = 0; i < count; ++i) result.push_back(samples[static_cast<std::size_t>(std::round(step * i))]);
  return result;
}

}  // namespace Tarnwick

std::size_t std::hash<Tarnwick::StatsRecord>::operator()(const Tarnwick::StatsRecord& value) const noexcept {
  std::size_t seed = std::hash<std::string>()(value.id);
  for (const auto* counter :
       {&value.cpuUsageUsec, &value.memoryUsageBytes, &value.memoryLimitBytes, &value.networkRxBytes,
        &value.networkTxBytes, &value.blockReadBytes, &value.blockWriteBytes, &value.numProcesses})
    Tarnwick::combineOptional(seed, *counter);
  return seed;
}

std::size_t std::hash<Tarnwick::StatsSample>::operator()(const Tarnwick::StatsSample& value) const noexcept {
  std::size_t seed = std::hash<std::string>()(value.id);
  Tarnwick::combine(seed, std::hash<double>()(value.time.secondsSinceReferenceDate));
  // Doubles and integers take separate loops because a braced list needs one element type.
  for (double figure : {value.cpuPercent, value.diskReadRate, value.diskWriteRate})
    Tarnwick::combine(seed, std::hash<double>()(figure));
  for (std::int64_t figure : {value.memoryBytes, value.memoryLimit, value.rxBytes, value.txBytes,
                              value.diskUsageBytes, value.processes})
    Tarnwick::combine(seed, std::hash<std::int64_t>()(figure));
  return seed;
}

std::size_t std::hash<Tarnwick::DiskUsage>::operator()(const Tarnwick::DiskUsage& value) const noexcept {
  std::size_t seed = 0;
  for (const auto* section : {&value.containers, &value.images, &value.volumes}) {
    Tarnwick::combine(seed, section->has_value());
    // An absent section adds only its flag; a present one without figures adds five values.
    if (!*section) continue;
    for (const auto* figure :
         {&(*section)->total, &(*section)->active, &(*section)->sizeInBytes, &(*section)->reclaimable})
      Tarnwick::combineOptional(seed, *figure);
  }
  return seed;
}
