/*
 * Pins how the resource limits of a container are written and read, from records built in code and
 * from JSON texts. Exact string comparison shows which members are written even when empty, which
 * appear only when set, and in what order. The refusals name the nested member at fault by a
 * dotted path, with list positions as "Index n".
 */
#include <gtest/gtest.h>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/LinuxResources.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

TEST(LinuxResources, ContainerLimitsWriteExactlyTheirMembers) {
  // What a container with 2 CPUs and 1 GiB of memory is given.
  LinuxResources resources;
  // emplace() creates the optional memory record and returns a reference to it, so the limit can
  // be set in the same statement. 1073741824 is 1024 * 1024 * 1024 bytes.
  resources.memory.emplace().limit = 1073741824;
  // Quota is CPU time allowed per period: 200000 / 100000 gives 2 CPUs.
  resources.cpu.emplace().quota = 2 * 100000;
  // Uses the cpu record made by the line above. A second emplace() here would replace that record
  // and lose its quota.
  resources.cpu->period = 100000;
  // An optional map that is set but empty is written as {}, so this differs from leaving unified
  // unset.
  resources.unified.emplace();
  // devices, hugepageLimits, cpus and mems appear although nothing was assigned to them, because
  // they are always written. Unset optionals such as pids or rdma leave no trace.
  EXPECT_EQ(JSONCoding::encode(resources),
            R"({"devices":[],"memory":{"limit":1073741824},"cpu":{"quota":200000,"period":100000,"cpus":"",)"
            R"("mems":""},"hugepageLimits":[],"unified":{}})");
}

TEST(LinuxResources, MembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Output follows the order of the record, not of the input: pids and cpu move ahead of
  // hugepageLimits. Zero and false are values and stay, as swappiness 0 and checkBeforeUpdate
  // false show. The -1 limits and a realtimePeriod of -1 are kept too, and 65535 is the largest
  // blockIO weight that fits in 16 bits.
  const Case cases[] = {
      {R"({"devices":[],"hugepageLimits":[]})", R"({"devices":[],"hugepageLimits":[]})"},
      {R"({"devices":[],"hugepageLimits":[],"rdma":{},"unified":null})",
       R"({"devices":[],"hugepageLimits":[],"rdma":{}})"},
      // The standard's spelling "hcaHandles" is not ours: the limit is dropped.
      {R"({"devices":[],"hugepageLimits":[],"rdma":{"mlx5_0":{"hcaHandles":3,"hcaObjects":4}}})",
       R"({"devices":[],"hugepageLimits":[],"rdma":{"mlx5_0":{"hcaObjects":4}}})"},
      {R"({"devices":[],"hugepageLimits":[],"rdma":{"mlx5_0":{"hcsHandles":3}}})",
       R"({"devices":[],"hugepageLimits":[],"rdma":{"mlx5_0":{"hcsHandles":3}}})"},
      {R"({"devices":[],"hugepageLimits":[{"pagesize":"2MB","limit":209715200}],"pids":{"limit":-1}})",
       R"({"devices":[],"pids":{"limit":-1},"hugepageLimits":[{"pagesize":"2MB","limit":209715200}]})"},
      {R"({"devices":[],"hugepageLimits":[],"cpu":{"realtimePeriod":-1,"cpus":"0-3","mems":"0","idle":1}})",
       R"({"devices":[],"cpu":{"realtimePeriod":-1,"cpus":"0-3","mems":"0","idle":1},"hugepageLimits":[]})"},
      {R"({"devices":[],"hugepageLimits":[],"network":{"classID":4294967295,"priorities":[]}})",
       R"({"devices":[],"hugepageLimits":[],"network":{"classID":4294967295,"priorities":[]}})"},
      {R"({"devices":[],"hugepageLimits":[],"memory":{"limit":-1,"swappiness":0,"disableOOMKiller":true,)"
       R"("checkBeforeUpdate":false}})",
       R"({"devices":[],"memory":{"limit":-1,"swappiness":0,"disableOOMKiller":true,"checkBeforeUpdate":false},)"
       R"("hugepageLimits":[]})"},
      {R"({"devices":[],"hugepageLimits":[],"blockIO":{"weight":65535,"weightDevice":[{"major":8,"minor":0,)"
       R"("leafWeight":10}],"throttleReadBpsDevice":[{"major":8,"minor":0,"rate":1048576}],)"
       R"("throttleWriteBpsDevice":[],"throttleReadIOPSDevice":[],"throttleWriteIOPSDevice":[]}})",
       R"({"devices":[],"blockIO":{"weight":65535,"weightDevice":[{"major":8,"minor":0,"leafWeight":10}],)"
       R"("throttleReadBpsDevice":[{"major":8,"minor":0,"rate":1048576}],"throttleWriteBpsDevice":[],)"
       R"("throttleReadIOPSDevice":[],"throttleWriteIOPSDevice":[]},"hugepageLimits":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<LinuxResources>(c.input), c.written) << c.input;
}

TEST(LinuxResources, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // The first member that fails in reading order is the one reported. With blockIO
  // {"weight":65536} the device lists are missing as well, yet the error names weight, because it
  // is read before them; with weight 500 the reading gets as far as weightDevice. Map keys enter
  // the path unescaped, so "unified.memory.high" is the key "memory.high" inside unified.
  // "pageSize" with a capital S counts as an unknown member, which leaves pagesize missing.
  const Case cases[] = {
      {R"({"hugepageLimits":[]})", Kind::keyNotFound, "devices"},
      {R"({"devices":[]})", Kind::keyNotFound, "hugepageLimits"},
      {R"({"devices":[],"hugepageLimits":[],"cpu":{"quota":1,"period":1,"mems":""}})", Kind::keyNotFound,
       "cpu.cpus"},
      {R"({"devices":[],"hugepageLimits":[],"cpu":{"cpus":""}})", Kind::keyNotFound, "cpu.mems"},
      {R"({"devices":[],"hugepageLimits":[],"cpu":{"period":-1,"cpus":"","mems":""}})", Kind::dataCorrupted,
       "cpu.period"},
      {R"({"devices":[],"hugepageLimits":[{"pageSize":"2MB","limit":1}]})", Kind::keyNotFound,
       "hugepageLimits.Index 0.pagesize"},
      {R"({"devices":[],"hugepageLimits":[],"pids":{}})", Kind::keyNotFound, "pids.limit"},
      {R"({"devices":[],"hugepageLimits":[],"blockIO":{"weight":500}})", Kind::keyNotFound,
       "blockIO.weightDevice"},
      {R"({"devices":[],"hugepageLimits":[],"blockIO":{"weight":65536}})", Kind::dataCorrupted,
       "blockIO.weight"},
      {R"({"devices":[],"hugepageLimits":[],"blockIO":{"weight":-1}})", Kind::dataCorrupted,
       "blockIO.weight"},
      {R"({"devices":[],"hugepageLimits":[],"blockIO":{"weightDevice":[],"throttleReadBpsDevice":[{"major":8,)"
       R"("minor":0}],"throttleWriteBpsDevice":[],"throttleReadIOPSDevice":[],"throttleWriteIOPSDevice":[]}})",
       Kind::keyNotFound, "blockIO.throttleReadBpsDevice.Index 0.rate"},
      {R"({"devices":[],"hugepageLimits":[],"network":{"classID":1}})", Kind::keyNotFound,
       "network.priorities"},
      {R"({"devices":[],"hugepageLimits":[],"network":{"priorities":[{"name":"eth0","priority":4294967296}]}})",
       Kind::dataCorrupted, "network.priorities.Index 0.priority"},
      {R"({"devices":[],"hugepageLimits":[],"unified":{"memory.high":1}})", Kind::typeMismatch,
       "unified.memory.high"},
      {R"({"devices":[],"hugepageLimits":[],"memory":{"swappiness":-1}})", Kind::dataCorrupted,
       "memory.swappiness"},
      {R"({"devices":[],"hugepageLimits":[],"rdma":{"mlx5_0":{"hcaObjects":-1}}})", Kind::dataCorrupted,
       "rdma.mlx5_0.hcaObjects"},
      {R"({"devices":[{"allow":true}],"hugepageLimits":[]})", Kind::keyNotFound, "devices.Index 0.type"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(LinuxResources, c.input, c.kind, c.path);
}

// The record is read here by itself, so the path is just "minor", with no prefix from an enclosing
// record. Negative numbers are accepted.
TEST(LinuxBlockIODevice, RoundTripsAndRequiresBothNumbers) {
  EXPECT_EQ(rewritten<LinuxBlockIODevice>(R"({"minor":-1,"major":259})"), R"({"major":259,"minor":-1})");
  EXPECT_DECODING_FAILURE(LinuxBlockIODevice, R"({"major":8})", Kind::keyNotFound, "minor");
}

}  // namespace
