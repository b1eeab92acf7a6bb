/*
 * Checks the wire format of the statistics messages in both directions, byte for byte. Each encode
 * case names a message type and gives a lambda that builds and serializes it, the same content as
 * protobuf text, and the expected bytes; each decode case gives bytes to read, their content as
 * text, and the bytes expected on writing it again. The two loops pass the cases to the helpers in
 * sandboxwire. In the byte strings, pairs of hex digits are bytes and quoted parts are literal
 * characters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

TEST(StatisticsMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"memory and network of one container", "ContainerStatisticsRequest",
       [] {
         // A tag is the field number times 8 plus the wire type. Here 0a is field 1 with a length,
         // 02, and then the two characters; 12 is field 2, also with a length, and its two enum
         // values 02 and 05 share one packed record.
         ContainerStatisticsRequest m;
         m.add_container_ids("c1");
         m.add_categories(STAT_CATEGORY_MEMORY);
         m.add_categories(STAT_CATEGORY_NETWORK);
         return m.SerializeAsString();
       },
       R"(container_ids: "c1" categories: STAT_CATEGORY_MEMORY categories: STAT_CATEGORY_NETWORK)",
       "0a 02 'c1' 12 02 02 05"},
      {"no categories: the ids alone", "ContainerStatisticsRequest",
       [] {
         // Strings can't be packed, so each id has its own 0a record. An empty category list
         // writes nothing, not even a tag with length 0.
         ContainerStatisticsRequest m;
         m.add_container_ids("c1");
         m.add_container_ids("c2");
         return m.SerializeAsString();
       },
       R"(container_ids: "c1" container_ids: "c2")", "0a 02 'c1' 0a 02 'c2'"},
      {"every category, packed in order", "ContainerStatisticsRequest",
       [] {
         ContainerStatisticsRequest m;
         for (auto c : {STAT_CATEGORY_PROCESS, STAT_CATEGORY_MEMORY, STAT_CATEGORY_CPU,
                        STAT_CATEGORY_BLOCK_IO, STAT_CATEGORY_NETWORK, STAT_CATEGORY_MEMORY_EVENTS})
           m.add_categories(c);
         return m.SerializeAsString();
       },
       "categories: STAT_CATEGORY_PROCESS categories: STAT_CATEGORY_MEMORY categories: STAT_CATEGORY_CPU "
       "categories: STAT_CATEGORY_BLOCK_IO categories: STAT_CATEGORY_NETWORK "
       "categories: STAT_CATEGORY_MEMORY_EVENTS",
       "12 06 01 02 03 04 05 06"},
      {"a present but empty process record is written", "ContainerStats",
       [] {
         ContainerStats m;
         m.set_container_id("c1");
         // Calling the mutable accessor is enough to make the record present, so it is written as
         // 12 00: field 2 with length 0.
         m.mutable_process();
         return m.SerializeAsString();
       },
       R"(container_id: "c1" process { })", "0a 02 'c1' 12 00"},
      {"every record, each counter its own field number", "ContainerStats",
       [] {
         // Lengths nest: the two devices take four bytes each, 0a 02 08 08 and 0a 02 10 01, so
         // block_io is written as 2a 08 followed by those eight. Most records set one counter with
         // a high field number, such as anon, whose tag 58 is 11 times 8.
         ContainerStats m;
         m.set_container_id("c1");
         m.mutable_process()->set_current(1);
         m.mutable_process()->set_limit(2);
         m.mutable_memory()->set_anon(11);
         m.mutable_cpu()->set_throttled_time_usec(6);
         auto* device = m.mutable_block_io()->add_devices();
         device->set_major(8);
         m.mutable_block_io()->add_devices()->set_minor(1);
         m.add_networks()->set_interface("eth0");
         m.add_networks()->set_interface("lo");
         m.mutable_memory_events()->set_oom_group_kill(6);
         return m.SerializeAsString();
       },
       R"(container_id: "c1" process { current: 1 limit: 2 } memory { anon: 11 }
          cpu { throttled_time_usec: 6 } block_io { devices { major: 8 } devices { minor: 1 } }
          networks { interface: "eth0" } networks { interface: "lo" } memory_events { oom_group_kill: 6 })",
       "0a 02 'c1' 12 04 08 01 10 02 1a 02 58 0b 22 02 30 06 2a 08 0a 02 08 08 0a 02 10 01 "
       "32 06 0a 04 'eth0' 32 04 0a 02 'lo' 3a 02 30 06"},
      {"memory counters", "MemoryStats",
       [] {
         // Each counter is set to its own field number, so two swapped fields would show up as a
         // tag with the wrong value after it.
         MemoryStats m;
         m.set_usage_bytes(1);
         m.set_limit_bytes(2);
         m.set_swap_usage_bytes(3);
         m.set_swap_limit_bytes(4);
         m.set_cache_bytes(5);
         m.set_kernel_stack_bytes(6);
         m.set_slab_bytes(7);
         m.set_page_faults(8);
         m.set_major_page_faults(9);
         m.set_inactive_file(10);
         m.set_anon(11);
         m.set_workingset_refault_anon(12);
         m.set_workingset_refault_file(13);
         m.set_pgsteal_kswapd(14);
         m.set_pgsteal_direct(15);
         // Field 16 is the first whose tag needs two bytes: 16 times 8 is 128, written as 80 01,
         // and the value 16 follows as 10. Field 15 still fits in one byte, 78.
         m.set_pgsteal_khugepaged(16);
         return m.SerializeAsString();
       },
       "usage_bytes: 1 limit_bytes: 2 swap_usage_bytes: 3 swap_limit_bytes: 4 cache_bytes: 5 "
       "kernel_stack_bytes: 6 slab_bytes: 7 page_faults: 8 major_page_faults: 9 inactive_file: 10 anon: 11 "
       "workingset_refault_anon: 12 workingset_refault_file: 13 pgsteal_kswapd: 14 pgsteal_direct: 15 "
       "pgsteal_khugepaged: 16",
       "08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 48 09 50 0a 58 0b 60 0c 68 0d 70 0e 78 0f 80 01 10"},
      {"memory counters all zero", "MemoryStats", [] { return MemoryStats().SerializeAsString(); }, "", ""},
      {"processor counters", "CPUStats",
       [] {
         CPUStats m;
         m.set_usage_usec(1);
         m.set_user_usec(2);
         m.set_system_usec(3);
         m.set_throttling_periods(4);
         m.set_throttled_periods(5);
         m.set_throttled_time_usec(6);
         return m.SerializeAsString();
       },
       "usage_usec: 1 user_usec: 2 system_usec: 3 throttling_periods: 4 throttled_periods: 5 "
       "throttled_time_usec: 6",
       "08 01 10 02 18 03 20 04 28 05 30 06"},
      {"process counters", "ProcessStats",
       [] {
         ProcessStats m;
         m.set_current(1);
         m.set_limit(2);
         return m.SerializeAsString();
       },
       "current: 1 limit: 2", "08 01 10 02"},
      {"one block device", "BlockIOEntry",
       [] {
         BlockIOEntry m;
         m.set_major(1);
         m.set_minor(2);
         m.set_read_bytes(3);
         m.set_write_bytes(4);
         m.set_read_operations(5);
         m.set_write_operations(6);
         return m.SerializeAsString();
       },
       "major: 1 minor: 2 read_bytes: 3 write_bytes: 4 read_operations: 5 write_operations: 6",
       "08 01 10 02 18 03 20 04 28 05 30 06"},
      {"one network interface", "NetworkStats",
       [] {
         NetworkStats m;
         m.set_interface("eth0");
         // The generated accessors are all lower case, while the text form keeps the schema's
         // spelling, receivedPackets.
         m.set_receivedpackets(2);
         m.set_transmittedpackets(3);
         m.set_receivedbytes(4);
         m.set_transmittedbytes(5);
         m.set_receivederrors(6);
         m.set_transmittederrors(7);
         return m.SerializeAsString();
       },
       R"(interface: "eth0" receivedPackets: 2 transmittedPackets: 3 receivedBytes: 4 transmittedBytes: 5
          receivedErrors: 6 transmittedErrors: 7)",
       "0a 04 'eth0' 10 02 18 03 20 04 28 05 30 06 38 07"},
      {"memory events", "MemoryEventStats",
       [] {
         MemoryEventStats m;
         m.set_low(1);
         m.set_high(2);
         m.set_max(3);
         m.set_oom(4);
         m.set_oom_kill(5);
         m.set_oom_group_kill(6);
         return m.SerializeAsString();
       },
       "low: 1 high: 2 max: 3 oom: 4 oom_kill: 5 oom_group_kill: 6", "08 01 10 02 18 03 20 04 28 05 30 06"},
      {"largest counter: a ten-byte varint", "MemoryEventStats",
       [] {
         MemoryEventStats m;
         // A varint carries seven bits a byte. Nine bytes of ff hold 63 of the 64 bits and the
         // last byte, 01, holds the top one; the 30 before them is the tag of field 6.
         m.set_oom_group_kill(std::numeric_limits<std::uint64_t>::max());
         return m.SerializeAsString();
       },
       "oom_group_kill: 18446744073709551615", "30 ff ff ff ff ff ff ff ff ff 01"},
      {"one record per container, in order", "ContainerStatisticsResponse",
       [] {
         ContainerStatisticsResponse m;
         m.add_containers()->set_container_id("a");
         // A container with nothing set still takes its place in the list, as 0a 00 between the
         // other two.
         m.add_containers();
         m.add_containers()->set_container_id("b");
         return m.SerializeAsString();
       },
       R"(containers { container_id: "a" } containers { } containers { container_id: "b" })",
       "0a 03 0a 01 'a' 0a 00 0a 03 0a 01 'b'"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

// The input bytes here are often not what an encoder would write, so most cases expect different
// bytes after a round trip.
TEST(StatisticsMessages, DecodeAsProtocDoes) {
  // A reader must take a repeated enum in either form. In 10 01 10 03 each value has a tag of its
  // own, and writing it again packs them as 12 02 01 03. A category without a name, 9, stays in
  // the list as a number.
  const std::vector<DecodeCase> cases = {
      {"categories one record each", "ContainerStatisticsRequest", "10 01 10 03",
       "categories: STAT_CATEGORY_PROCESS categories: STAT_CATEGORY_CPU", "12 02 01 03"},
      {"packed and unpacked categories mixed", "ContainerStatisticsRequest", "12 01 01 10 03 12 01 05",
       "categories: STAT_CATEGORY_PROCESS categories: STAT_CATEGORY_CPU categories: STAT_CATEGORY_NETWORK",
       "12 03 01 03 05"},
      {"an unknown category is kept as its number", "ContainerStatisticsRequest", "12 02 09 02",
       "categories: 9 categories: STAT_CATEGORY_MEMORY", "12 02 09 02"},
      {"a record met twice is merged", "ContainerStats", "12 02 08 01 12 02 10 05",
       "process { current: 1 limit: 5 }", "12 04 08 01 10 05"},
      {"a counter met twice keeps the last", "ProcessStats", "08 01 08 07", "current: 7", "08 07"},
      {"an unknown field is kept and written after the known ones", "ContainerStats", "50 01 0a 02 'c1'",
       R"(container_id: "c1" 10: 1)", "0a 02 'c1' 50 01"},
  };
  // Merging works field by field: 12 02 08 01 sets current to 1 and 12 02 10 05 sets limit to 5,
  // so the record is written once, as 12 04 08 01 10 05. For a single counter the later value
  // wins. The unknown 50 01 is field 10 with value 1; it came first in the input but is written
  // last.
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
