/*
 * Checks how log lines become a StopReason. ContainerService reads the reason from kernel and
 * stdio lines, while OOMReports first picks what concerns one container, either from kernel log
 * records or from the kill counters in cgroup folders. The lines OOMReports returns go back into
 * stopReasonFromKernelLines, so the two have to agree on their form.
 */
#include <gtest/gtest.h>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/OOMReports.h"
#include "TestSupport.h"

namespace {

using ContainerService::stopReasonFromKernelLines;
using ContainerService::stopReasonFromStdioLines;

StopReason oom(std::optional<std::string> process) {
  return StopReason{StopReason::OutOfMemory{std::move(process)}};
}
StopReason rosetta(std::optional<std::string> type) {
  return StopReason{StopReason::RosettaIncompatible{std::move(type)}};
}

TEST(StopReasonKernelLines, MemoryCgroupKillsOnly) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<StopReason> reason;
  };
  // A kill counts when it comes from a memory cgroup, so CONSTRAINT_NONE gives no reason. The
  // empty name depends on the form of the line: "()" gives an empty process, while "task=," gives
  // none. With several kills the last one is taken, and other lines in between don't matter.
  const std::vector<Case> cases{
      {{"Memory cgroup out of memory: Killed process 412 (node) total-vm:1024kB"}, oom("node")},
      {{"oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=/,task=python3,pid=7,uid=0"},
       oom("python3")},
      {{"oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=python3,pid=7,uid=0"}, std::nullopt},
      {{"Memory cgroup out of memory: Killed process 1 ()"}, oom("")},
      {{"Memory cgroup out of memory: nothing named"}, oom(std::nullopt)},
      {{"oom-kill:constraint=CONSTRAINT_MEMCG,task=,pid=7"}, oom(std::nullopt)},
      {{"Memory cgroup out of memory: Killed process 1 (first)", "ok",
        "Memory cgroup out of memory: Killed process 2 (last)"},
       oom("last")},
      {{"plain line", "another"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stopReasonFromKernelLines(c.lines), c.reason) << ::testing::PrintToString(c.lines);
}

TEST(StopReasonStdioLines, TranslatorFailureWinsOverMemory) {
  // These lines alone would give "app". That result below therefore means the stdio line matched
  // nothing, and a Rosetta result means it took precedence.
  const std::vector<std::string> kernel{"Memory cgroup out of memory: Killed process 2 (app)"};
  struct Case {
    std::vector<std::string> stdio;
    std::optional<StopReason> reason;
  };
  // The match is case-sensitive, so "Rosetta error" falls back to the kernel lines. The type is a
  // run of digits, which may be other than ASCII ones; with "x" the reason stands but carries no
  // type.
  const std::vector<Case> cases{
      {{"rosetta error: failed to open elf at /lib64/ld-linux-x86-64.so.2, auxiliary vector type 29 "
        "unsupported"},
       rosetta("29")},
      {{"rosetta error: auxiliary vector missing"}, rosetta(std::nullopt)},
      {{"rosetta error: auxiliary vector type x"}, rosetta(std::nullopt)},
      {{"rosetta error: auxiliary vector type ٣٤ (Arabic-Indic digits)"}, rosetta("٣٤")},
      {{"Rosetta error: auxiliary vector type 29"}, oom("app")},
      {{"hello"}, oom("app")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stopReasonFromStdioLines(c.stdio, kernel), c.reason) << c.stdio.front();
}

TEST(StopReasonHashing, CaseAndPayloadCount) {
  // The same text in different cases, and a missing against an empty process, must give different
  // hashes. A hash need not promise that in general, but here it shows that both the case and the
  // payload go in.
  EXPECT_NE(std::hash<StopReason>()(oom("x")), std::hash<StopReason>()(rosetta("x")));
  EXPECT_NE(std::hash<StopReason>()(oom(std::nullopt)), std::hash<StopReason>()(oom("")));
  EXPECT_EQ(std::hash<StopReason>()(oom("a")), std::hash<StopReason>()(oom("a")));
}

TEST(OOMReportsFromTheKernelLog, OnlyTheContainersOwnGroupCounts) {
  // The part before the semicolon is the record's header and must not show up in the result. Group
  // "web-2" begins like "web", so the last path component has to match as a whole. A "Killed
  // process" record names no group; it can be tied to the container through the oom-kill record
  // before it, which has the same pid, 20.
  const std::vector<std::string> records{
      "6,100,1,-;oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=/,mems_allowed=0,"
      "oom_memcg=/narvo/aa,task_memcg=/narvo/aa/container/other,task=sh,pid=10,uid=0",
      "3,101,2,-;Memory cgroup out of memory: Killed process 10 (sh) total-vm:1kB",
      "6,102,3,-;oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=/,mems_allowed=0,"
      "oom_memcg=/narvo/bb,task_memcg=/narvo/bb/container/web,task=stress,pid=20,uid=0",
      "3,103,4,-;Memory cgroup out of memory: Killed process 20 (stress) total-vm:1kB",
      "6,104,5,-;oom-kill:constraint=CONSTRAINT_MEMCG,task_memcg=/narvo/cc/container/web-2,task=x,pid=30",
  };
  const auto lines = OOMReports::kernelLines("web", records, {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("task=stress"), std::string::npos);
  EXPECT_EQ(lines[1], "Memory cgroup out of memory: Killed process 20 (stress) total-vm:1kB");
  EXPECT_EQ(stopReasonFromKernelLines(lines), oom("stress"));
  EXPECT_TRUE(OOMReports::kernelLines("nobody", records, {}).empty());
}

TEST(OOMReportsFromCounters, AGroupThatCountedKillsIsReported) {
  testsupport::TemporaryDirectory hierarchy;
  // Tests pass the root of the hierarchy, so kernelLines has to find the container folder below
  // narvo and the sandbox by itself.
  const auto sandbox = hierarchy / "narvo" / "sb1";
  std::filesystem::create_directories(sandbox / "container" / "web");
  std::filesystem::create_directories(sandbox / "container" / "idle");
  // A v1 group names its kills in memory.oom_control, the unified one in memory.events.
  testsupport::writeFile(sandbox / "memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n");
  testsupport::writeFile(sandbox / "container" / "web" / "memory.oom_control",
                         "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
  // The group hit its limit and counted one oom, but oom_kill is 0, so nothing was killed and it
  // must not be reported.
  testsupport::writeFile(sandbox / "container" / "idle" / "memory.events",
                         "low 0\nhigh 0\nmax 3\noom 1\noom_kill 0\n");
  EXPECT_EQ(OOMReports::killCount(sandbox / "container" / "web"), 2);
  EXPECT_EQ(OOMReports::killCount(sandbox / "container" / "idle"), 0);
  const auto lines = OOMReports::kernelLines("web", {}, {hierarchy.path()});
  ASSERT_EQ(lines.size(), 1u);
  // A counter says that a kill happened but not of which process, so the reason comes without a
  // name.
  EXPECT_EQ(stopReasonFromKernelLines(lines), oom(std::nullopt));
  EXPECT_TRUE(OOMReports::kernelLines("idle", {}, {hierarchy.path()}).empty());
}

}  // namespace
