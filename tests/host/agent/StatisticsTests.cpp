/*
 * Samples a container's statistics before and after its process fills memory. Each read in the
 * shell script waits for a line from the test, so the samples fall at known points, after "ready"
 * and after "filled", and the last read keeps the process alive during the second one.
 */
#include "AgentGuest.h"

namespace {

using agenttests::accept;
using agenttests::AgentGuest;
using agenttests::readUntil;
using agenttests::writeAll;
using Vantrel::StatCategory;

using AgentStatistics = AgentGuest;

TEST_F(AgentStatistics, MemoryUseGrowsWhenTheProcessAllocates) {
  mountContainerRoot("c1");
  const auto inputPort = nextPort();
  const auto outputPort = nextPort();
  auto inputListener = vm->listen(inputPort);
  auto outputListener = vm->listen(outputPort);
  // The file in /dev/shm lives in memory and stays there after dd has exited, whereas memory of
  // dd's own would be gone by the second sample.
  agent->createProcess("c1", "c1", inputPort, outputPort, std::nullopt, std::nullopt,
                       containerSpec("c1", {"/bin/sh", "-c",
                                            "echo ready; read go; "
                                            "dd if=/dev/zero of=/dev/shm/fill bs=1M count=48 2>/dev/null; "
                                            "echo filled; read done"}),
                       std::nullopt);
  auto input = accept(*inputListener);
  auto output = accept(*outputListener);
  agent->startProcess("c1", "c1");
  ASSERT_THAT(readUntil(output, "ready\n"), testing::HasSubstr("ready"));

  const auto before = agent->containerStatistics({"c1", "unknown"}, StatCategory::all);
  ASSERT_EQ(before.size(), 1u);  // nothing for a container the guest does not have
  EXPECT_EQ(before[0].id, "c1");
  ASSERT_TRUE(before[0].memory);
  EXPECT_EQ(before[0].memory->limitBytes, 256u << 20);
  ASSERT_TRUE(before[0].process);
  EXPECT_GE(before[0].process->current, 1u);
  EXPECT_TRUE(before[0].cpu);
  ASSERT_TRUE(before[0].networks);  // the container shares the guest's loopback only
  EXPECT_TRUE(before[0].networks->empty());

  writeAll(input, "go\n");
  ASSERT_THAT(readUntil(output, "filled\n"), testing::HasSubstr("filled"));
  // Only memory is asked for this time, so the cpu part must stay unset.
  const auto after = agent->containerStatistics({"c1"}, StatCategory::memory);
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(after[0].memory);
  EXPECT_FALSE(after[0].cpu);
  // Of the 48 MiB written, 40 must show up; the remaining 8 leave room for memory released in the
  // meantime.
  EXPECT_GE(after[0].memory->usageBytes, before[0].memory->usageBytes + (40u << 20));

  // This line ends the last read with success, and its status becomes the shell's exit code 0.
  writeAll(input, "done\n");
  EXPECT_EQ(agent->waitProcess("c1", "c1", 30).exitCode, 0);
  agent->deleteProcess("c1", "c1");
  inputListener->finish();
  outputListener->finish();
}

}  // namespace
