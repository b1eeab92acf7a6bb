// `system df`: the disk usage of images, containers and volumes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "ContainerCommands/Output/ByteCount.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "Services/ContainerAPIService/Client/ClientDiskUsage.h"

namespace ContainerCommands {

namespace {

using ContainerAPIClient::ResourceUsage;

// Zero is written here so that its text does not depend on formatByteCount().
std::string sizeText(std::uint64_t bytes) {
  return bytes == 0 ? "0 B" : formatByteCount(bytes);
}

}  // namespace

std::string Application::SystemDF::formatReclaimable(std::uint64_t reclaimable, std::uint64_t total) {
  std::string text = sizeText(reclaimable);
  // Returns before the division, which would otherwise be 0/0 or a division by zero.
  if (total == 0) return text + " (0%)";
  // For 1 of 8 bytes the share is 12.5 and becomes 13; for 1 of 3 it becomes 33.
  const double percent = std::round(static_cast<double>(reclaimable) / static_cast<double>(total) * 100);
  // With 300 reclaimable of 200 in total the share would be 150 and is shown as 100%, while the
  // size in front still reads 300 bytes' worth.
  return text + " (" + std::to_string(static_cast<std::int64_t>(std::min(percent, 100.0))) + "%)";
}

std::string Application::SystemDF::diskUsageTable(const ContainerAPIClient::DiskUsageStats& stats) {
  TableOutput table{.rows = {{"TYPE", "TOTAL", "ACTIVE", "SIZE", "RECLAIMABLE"}}, .spacing = 2};
  auto row = [&table](const char* type, const ResourceUsage& usage) {
    // TOTAL and ACTIVE are counts, whereas the percentage is measured against sizeInBytes, not
    // against usage.total.
    table.rows.push_back({type, std::to_string(usage.total), std::to_string(usage.active),
                          sizeText(usage.sizeInBytes),
                          formatReclaimable(usage.reclaimable, usage.sizeInBytes)});
  };
  row("Images", stats.images);
  row("Containers", stats.containers);
  row("Local Volumes", stats.volumes);
  return table.format();
}

void Application::SystemDF::run() {
  // Fetched once, so every output format works from the same figures.
  const auto stats = ContainerAPIClient::ClientDiskUsage::get();
  Output::render(stats, format, JSONOptions::pretty, [&stats] { return diskUsageTable(stats); });
}

}  // namespace ContainerCommands
