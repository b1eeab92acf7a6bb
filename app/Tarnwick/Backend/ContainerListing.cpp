// The read-only container operations that feed the lists and gauges: they
// must stay cheap and must not let one broken container spoil the answer.
#include <mutex>
#include <thread>

#include "Services/ContainerAPIService/Client/ClientDiskUsage.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/VolumeBrowser.h"

namespace ContainerService {

namespace {

using ContainerAPIClient::ContainerClient;

// Runs `ask` for every id at once (one thread each, all over the caller's
// one connection) and hands each present answer to `take` as it comes.
template <class Answer, class Ask, class Take>
void fanOut(const std::vector<std::string>& ids, Ask ask, Take take) {
  std::mutex lock;
  std::vector<std::jthread> askers;
  askers.reserve(ids.size());
  for (const auto& id : ids)
    askers.emplace_back([&, id] {
      std::optional<Answer> answer;
      try {
        answer = ask(id);
      } catch (const std::exception&) {
        return;  // that container is left out
      }
      std::lock_guard guard(lock);
      take(std::move(*answer));
    });
}

Tarnwick::DiskUsage::Section section(const ContainerAPIClient::ResourceUsage& usage) {
  return {usage.total, usage.active, static_cast<std::int64_t>(usage.sizeInBytes),
          static_cast<std::int64_t>(usage.reclaimable)};
}

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

}  // namespace

bool isHiddenContainer(const Tarnwick::ContainerRecord& record) {
  const auto& labels = record.configuration.labels;
  if (labels) {
    if (const auto plugin = labels->find("com.veduv.container.plugin");
        plugin != labels->end() && plugin->second == "machine")
      return true;
    if (labels->contains("com.narvo.volume-browser")) return true;
  }
  const auto reference = record.configuration.image ? record.configuration.image->reference : std::nullopt;
  return contains(reference, "/vantrel/vminit") || contains(reference, "/container-builder-shim/");
}

std::vector<Tarnwick::ContainerRecord> listContainers() {
  static std::once_flag swept;
  std::call_once(swept, VolumeBrowser::sweepLeftoverHelpers);
  std::vector<Tarnwick::ContainerRecord> records;
  for (const auto& snapshot : ContainerClient().list(ContainerResource::ContainerListFilters::all)) {
    Tarnwick::ContainerRecord record(snapshot);
    if (!isHiddenContainer(record)) records.push_back(std::move(record));
  }
  return records;
}

std::vector<Tarnwick::StatsRecord> stats(const std::vector<std::string>& ids) {
  std::vector<Tarnwick::StatsRecord> records;
  if (ids.empty()) return records;
  const ContainerClient client;
  fanOut<Tarnwick::StatsRecord>(
      ids, [&](const std::string& id) { return Tarnwick::StatsRecord(client.stats(id)); },
      [&](Tarnwick::StatsRecord record) { records.push_back(std::move(record)); });
  return records;
}

std::map<std::string, std::int64_t> containerDiskUsage(const std::vector<std::string>& ids) {
  std::map<std::string, std::int64_t> sizes;
  if (ids.empty()) return sizes;
  const ContainerClient client;
  fanOut<std::pair<std::string, std::int64_t>>(
      ids,
      [&](const std::string& id) {
        // The route "containerDiskUsage" with "id"; 0 when "containerSize" is missing.
        return std::pair{id, static_cast<std::int64_t>(client.diskUsage(id))};
      },
      [&](std::pair<std::string, std::int64_t> size) { sizes[size.first] = size.second; });
  return sizes;
}

Tarnwick::DiskUsage diskUsage() {
  const auto usage = ContainerAPIClient::ClientDiskUsage::get();
  return {section(usage.containers), section(usage.images), section(usage.volumes)};
}

}  // namespace ContainerService
