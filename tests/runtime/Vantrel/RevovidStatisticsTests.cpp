/*
 * Checks which categories a statistics call requests and how the returned records are turned into
 * ContainerStatistics. Two builders, one for the protocol message and one for the expected result,
 * use the same numbers field by field, so a value that lands in the wrong member makes the
 * comparison fail. The filter is tested on both sides: in the categories sent, and again in the
 * results, since the scripted agent returns full records whatever was asked.
 */
#include "AgentFixture.h"
#include "Vantrel/ContainerStatistics.h"

namespace {

using Vantrel::ContainerStatistics;
using Vantrel::StatCategory;
using vantreltest::AgentFixture;
namespace proto = vantreltest::proto;

using RevovidStatistics = AgentFixture;

// A record with every category filled with distinct numbers.
proto::ContainerStats fullRecord(const std::string& id) {
  proto::ContainerStats stats;
  stats.set_container_id(id);
  stats.mutable_process()->set_current(3);
  stats.mutable_process()->set_limit(100);
  auto& memory = *stats.mutable_memory();
  memory.set_usage_bytes(1);
  memory.set_limit_bytes(2);
  memory.set_swap_usage_bytes(3);
  memory.set_swap_limit_bytes(4);
  memory.set_cache_bytes(5);
  memory.set_kernel_stack_bytes(6);
  memory.set_slab_bytes(7);
  memory.set_page_faults(8);
  memory.set_major_page_faults(9);
  memory.set_inactive_file(10);
  memory.set_anon(11);
  memory.set_workingset_refault_anon(12);
  memory.set_workingset_refault_file(13);
  memory.set_pgsteal_kswapd(14);
  memory.set_pgsteal_direct(15);
  // The largest 64-bit value would be changed by any narrowing or any detour through a signed or
  // floating type of smaller range.
  memory.set_pgsteal_khugepaged(UINT64_MAX);
  auto& cpu = *stats.mutable_cpu();
  cpu.set_usage_usec(21);
  cpu.set_user_usec(22);
  cpu.set_system_usec(23);
  cpu.set_throttling_periods(24);
  cpu.set_throttled_periods(25);
  cpu.set_throttled_time_usec(26);
  // One device and one network are added to repeated fields, while the other categories are single
  // submessages that can be present or absent.
  auto& device = *stats.mutable_block_io()->add_devices();
  device.set_major(254);
  device.set_minor(1);
  device.set_read_bytes(31);
  device.set_write_bytes(32);
  device.set_read_operations(33);
  device.set_write_operations(34);
  auto& network = *stats.add_networks();
  network.set_interface("eth0");
  network.set_receivedpackets(41);
  network.set_transmittedpackets(42);
  network.set_receivedbytes(43);
  network.set_transmittedbytes(44);
  network.set_receivederrors(45);
  network.set_transmittederrors(46);
  auto& events = *stats.mutable_memory_events();
  events.set_low(51);
  events.set_high(52);
  events.set_max(53);
  events.set_oom(54);
  events.set_oom_kill(55);
  // The value 56 has no partner in fullStatistics, whose memory events end at 55, so this counter
  // is not expected in the result.
  events.set_oom_group_kill(56);
  return stats;
}

// The expected counterpart of fullRecord. The values are given by position, so a change in the
// member order of a statistics struct, or a new number in fullRecord, has to be followed here.
ContainerStatistics fullStatistics(const std::string& id) {
  ContainerStatistics s;
  s.id = id;
  s.process = ContainerStatistics::ProcessStatistics{3, 100};
  s.memory =
      ContainerStatistics::MemoryStatistics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, UINT64_MAX};
  s.cpu = ContainerStatistics::CPUStatistics{21, 22, 23, 24, 25, 26};
  s.blockIO = ContainerStatistics::BlockIOStatistics{{{254, 1, 31, 32, 33, 34}}};
  s.networks = std::vector<ContainerStatistics::NetworkStatistics>{{"eth0", 41, 42, 43, 44, 45, 46}};
  s.memoryEvents = ContainerStatistics::MemoryEventStatistics{51, 52, 53, 54, 55};
  return s;
}

// The container ids keep the order of the caller, b before a, but the categories are sent in
// ascending number however they were combined: network and memory become 2, 5. In the last case 64
// | 4 sends only 3, the number that belongs to bit 4.
TEST_F(RevovidStatistics, CategoriesTravelInProtocolOrder) {
  struct Case {
    StatCategory categories;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {StatCategory::all, {1, 2, 3, 4, 5, 6}},
      {StatCategory(), {}},
      {StatCategory{StatCategory::network, StatCategory::memory}, {2, 5}},
      {StatCategory(64 | 4), {3}},  // unknown bits are not sent
  };
  for (const auto& c : cases) {
    // Calls from earlier cases remain in the list, so the old length is the index of the new
    // request.
    const auto before = agent.calls().size();
    revovid.containerStatistics({"b", "a"}, c.categories);
    const auto& request = agent.calls().at(before).as<proto::ContainerStatisticsRequest>();
    EXPECT_EQ(std::vector<std::string>(request.container_ids().begin(), request.container_ids().end()),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(std::vector<int>(request.categories().begin(), request.categories().end()), c.sent);
  }
}

TEST_F(RevovidStatistics, RecordsKeepOnlyWhatWasAskedFor) {
  proto::ContainerStatisticsResponse response;
  *response.add_containers() = fullRecord("c1");
  // This record has nothing but an id, which shows what a requested category looks like when the
  // agent left it out.
  proto::ContainerStats bare;
  bare.set_container_id("other");
  *response.add_containers() = bare;
  // Registered once, this reply answers the call of every case in the loop.
  agent.reply("ContainerStatistics", response);

  struct Case {
    const char* name;
    StatCategory asked;
    // The expectation is derived from the full statistics, so each case states only which parts
    // survive the filter.
    std::function<ContainerStatistics(ContainerStatistics)> expectedFromFull;
    ContainerStatistics expectedBare;
  };
  ContainerStatistics idOnly;
  idOnly.id = "other";
  auto withEmptyNetworks = idOnly;
  // A repeated field cannot tell missing from empty. Networks that were asked for therefore come
  // back as an empty list, while the other requested categories stay unset when their submessage
  // is absent.
  withEmptyNetworks.networks.emplace();
  const Case cases[] = {
      {"everything", StatCategory::all, [](auto s) { return s; }, withEmptyNetworks},
      {"nothing", StatCategory(),
       [](auto s) {
         ContainerStatistics only;
         only.id = s.id;
         return only;
       },
       idOnly},
      {"cpu alone", StatCategory::cpu,
       [](auto s) {
         ContainerStatistics only;
         only.id = s.id;
         only.cpu = s.cpu;
         return only;
       },
       idOnly},
      {"network alone", StatCategory::network,
       [](auto s) {
         ContainerStatistics only;
         only.id = s.id;
         only.networks = s.networks;
         return only;
       },
       withEmptyNetworks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only c1 is named, yet the second record is expected too: the result follows the answer of
    // the agent, not the list of ids.
    const auto result = revovid.containerStatistics({"c1"}, c.asked);
    ASSERT_EQ(result.size(), 2u);  // a record that was not asked for comes back too
    EXPECT_EQ(result[0], c.expectedFromFull(fullStatistics("c1")));
    EXPECT_EQ(result[1], c.expectedBare);
  }
}

TEST_F(RevovidStatistics, AnswerWithoutRecordsGivesNone) {
  // No reply was registered, so the answer carries no records; the result is an empty list and not
  // an exception.
  EXPECT_TRUE(revovid.containerStatistics({"c1"}, StatCategory::all).empty());
}

}  // namespace
