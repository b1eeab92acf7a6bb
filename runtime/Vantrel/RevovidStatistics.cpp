// The statistics call: categories out, one record per reported container back.
#include "Vantrel/Revovid.h"
#include "Vantrel/SandboxContext/Client.h"

namespace Vantrel {

namespace proto = SandboxContext::proto;

namespace {

// The set's members in protocol order, one value each.
std::vector<proto::StatCategory> toProtoCategories(StatCategory categories) {
  // The order of this table is the order of the result, however the set was put together.
  const std::pair<StatCategory, proto::StatCategory> members[] = {
      {StatCategory::process, proto::STAT_CATEGORY_PROCESS},
      {StatCategory::memory, proto::STAT_CATEGORY_MEMORY},
      {StatCategory::cpu, proto::STAT_CATEGORY_CPU},
      {StatCategory::blockIO, proto::STAT_CATEGORY_BLOCK_IO},
      {StatCategory::network, proto::STAT_CATEGORY_NETWORK},
      {StatCategory::memoryEvents, proto::STAT_CATEGORY_MEMORY_EVENTS},
  };
  // A set of network and memory gives memory, then network; an empty set gives an empty list.
  std::vector<proto::StatCategory> values;
  for (const auto& [member, value] : members)
    if (categories.contains(member)) values.push_back(value);
  return values;
}

// Filled by position, so the order must match the fields of `MemoryStatistics`. Two values of the
// same type that change places would still compile.
ContainerStatistics::MemoryStatistics toMemory(const proto::MemoryStats& m) {
  return {m.usage_bytes(),
          m.limit_bytes(),
          m.swap_usage_bytes(),
          m.swap_limit_bytes(),
          m.cache_bytes(),
          m.kernel_stack_bytes(),
          m.slab_bytes(),
          m.page_faults(),
          m.major_page_faults(),
          m.inactive_file(),
          m.anon(),
          m.workingset_refault_anon(),
          m.workingset_refault_file(),
          m.pgsteal_kswapd(),
          m.pgsteal_direct(),
          m.pgsteal_khugepaged()};
}

// Also filled by position: the three usage times first, then the throttling figures.
ContainerStatistics::CPUStatistics toCPU(const proto::CPUStats& c) {
  return {c.usage_usec(),         c.user_usec(),         c.system_usec(),
          c.throttling_periods(), c.throttled_periods(), c.throttled_time_usec()};
}

// One entry per device in the reply, in the same order; no devices leaves the list empty.
ContainerStatistics::BlockIOStatistics toBlockIO(const proto::BlockIOStats& b) {
  ContainerStatistics::BlockIOStatistics statistics;
  for (const auto& e : b.devices())
    statistics.devices.push_back({(e.major)(), (e.minor)(), e.read_bytes(), e.write_bytes(),
                                  e.read_operations(), e.write_operations()});
  return statistics;
}

// Converts one interface; `toStatistics` collects them into a list.
ContainerStatistics::NetworkStatistics toNetwork(const proto::NetworkStats& n) {
  return {n.interface(),        n.receivedpackets(), n.transmittedpackets(), n.receivedbytes(),
          n.transmittedbytes(), n.receivederrors(),  n.transmittederrors()};
}

// A category is filled only if it was asked for and the reply has it. Anything else stays empty,
// so a caller can tell a missing figure from a zero, and categories the server adds unasked are
// dropped.
ContainerStatistics toStatistics(const proto::ContainerStats& stats, StatCategory asked) {
  ContainerStatistics result;
  result.id = stats.container_id();
  if (asked.contains(StatCategory::process) && stats.has_process())
    result.process =
        ContainerStatistics::ProcessStatistics{stats.process().current(), stats.process().limit()};
  if (asked.contains(StatCategory::memory) && stats.has_memory()) result.memory = toMemory(stats.memory());
  if (asked.contains(StatCategory::cpu) && stats.has_cpu()) result.cpu = toCPU(stats.cpu());
  if (asked.contains(StatCategory::blockIO) && stats.has_block_io())
    result.blockIO = toBlockIO(stats.block_io());
  // A repeated field cannot show whether it was set, so the request alone decides. The list is
  // created before the loop: asked for with no interfaces gives an empty list, not asked for gives
  // no list.
  if (asked.contains(StatCategory::network)) {
    result.networks.emplace();
    for (const auto& network : stats.networks()) result.networks->push_back(toNetwork(network));
  }
  if (asked.contains(StatCategory::memoryEvents) && stats.has_memory_events()) {
    const auto& e = stats.memory_events();
    result.memoryEvents =
        ContainerStatistics::MemoryEventStatistics{e.low(), e.high(), e.max(), e.oom(), e.oom_kill()};
  }
  return result;
}

}  // namespace

// The same category set is used twice, to build the request and to filter the reply.
std::vector<ContainerStatistics> Revovid::containerStatistics(const std::vector<std::string>& containerIDs,
                                                              StatCategory categories) {
  proto::ContainerStatisticsRequest request;
  for (const auto& id : containerIDs) request.add_container_ids(id);
  for (const auto value : toProtoCategories(categories)) request.add_categories(value);
  const auto response = client_->containerStatistics(request);
  std::vector<ContainerStatistics> result;
  // Results follow the order of the reply, not of `containerIDs`, so they should be matched by
  // `id` and not by index.
  for (const auto& stats : response.containers()) result.push_back(toStatistics(stats, categories));
  return result;
}

}  // namespace Vantrel
