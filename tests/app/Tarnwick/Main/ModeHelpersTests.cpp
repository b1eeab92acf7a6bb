// The pieces the modes share or print with: warnings by level, the
// lock-guarded accumulators, the stats line, the install progress lines, and
// the words of `machine set` and `build`.
#include <gtest/gtest.h>

#include <thread>

#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/BuildWords.h"
#include "Tarnwick/Main/CLIOutput.h"
#include "Tarnwick/Main/MachineSettingsWords.h"
#include "Tarnwick/Main/Modes.h"
#include "TestSupport.h"

namespace modehelperstests {

using Words = std::vector<std::string>;

TEST(ModeHelpers, WarningsFollowTheLevel) {
  for (const auto level : {CLIOutputLevel::quiet, CLIOutputLevel::normal, CLIOutputLevel::verbose}) {
    // The capture is built anew for each level, so text from one pass can't count towards the
    // next.
    testsupport::CapturedStandardStreams streams;
    const CLIOutput output{level};
    output.warn("on out");
    output.warnErr("on err");
    // An empty message is still a warning: it prints the prefix and a line end, and is not
    // dropped.
    output.warnErr("");
    const bool shown = level != CLIOutputLevel::quiet;
    EXPECT_EQ(streams.output(), shown ? "warning: on out\n" : "");
    EXPECT_EQ(streams.error(), shown ? "warning: on err\nwarning: \n" : "");
  }
}

TEST(ModeHelpers, AccumulatorsKeepWhatConcurrentCallbacksAdd) {
  OutputLog text;
  text.append("ab");
  text.append("c");
  EXPECT_EQ(text.contents(), "abc");

  TouchedServices touched;
  ProgressLog steps;
  std::vector<std::thread> writers;
  // Four threads append 100 steps each, so the log must hold 400. One lost append would show as a
  // smaller size, while the 400 inserts of "web" collapse into one entry because the services are
  // kept as a set.
  for (int writer = 0; writer < 4; ++writer)
    writers.emplace_back([&, writer] {
      for (int step = 0; step < 100; ++step) {
        touched.insert("web");
        steps.append({Compose::StepKind::service("s" + std::to_string(writer)), step % 2 == 0});
      }
    });
  // The threads hold references to the locals above, so they must all end before the contents are
  // read. A thread still joinable when the vector is destroyed would also terminate the program.
  for (auto& thread : writers) thread.join();
  EXPECT_EQ(touched.contents(), std::set<std::string>{"web"});
  EXPECT_EQ(steps.contents().size(), 400u);

  Atomic box(-1);
  EXPECT_EQ(box.value(), -1);
  box.setValue(7);
  EXPECT_EQ(box.value(), 7);
}

TEST(ModeHelpers, StatsLineNamesEveryCounterInOrder) {
  Tarnwick::StatsRecord record;
  record.cpuUsageUsec = 1500;
  record.memoryUsageBytes = 4096;
  record.networkRxBytes = 10;
  record.networkTxBytes = 20;
  // Zero is a value like any other and prints as 0. The memory limit is never set in this record,
  // so it prints as nil and keeps its place in the line.
  record.blockReadBytes = 0;
  record.blockWriteBytes = 512;
  record.numProcesses = 2;
  EXPECT_EQ(Modes::statsLine(record),
            "cpuUsec=1500 mem=4096 limit=nil rx=10 tx=20 blockR=0 blockW=512 pids=2");
  EXPECT_EQ(Modes::statsLine({}),
            "cpuUsec=nil mem=nil limit=nil rx=nil tx=nil blockR=nil blockW=nil pids=nil");
}

TEST(ModeHelpers, InstallProgressPrintsEachFurtherTenthOnce) {
  Words printed;
  // The printer is const, yet it remembers how far it has come. 0.05 prints as the first fraction,
  // 0.07 lies in the same tenth and is dropped, 0.1 opens the next one, and its repeat is dropped.
  // After 0.35 the step back to 0.2 prints nothing. A line without a fraction prints regardless.
  const Modes::InstallProgressPrinter progress([&](const std::string& line) { printed.push_back(line); });
  progress("a", 0.05);
  progress("b", 0.07);
  progress("step", std::nullopt);
  progress("c", 0.1);
  progress("d", 0.1);
  progress("e", 0.35);
  progress("f", 0.2);
  progress("g", 1.0);
  EXPECT_EQ(printed, (Words{"a", "step", "c", "e", "g"}));
}

TEST(ModeHelpers, MachineSettingsWords) {
  using Settings = Modes::MachineSettingsWords;
  struct Case {
    // Each word splits at its first "=", so "memory=a=b" gives the value "a=b". Words with no "=",
    // an empty key, an empty value or an unknown key are passed over without an error.
    Words words;
    // The last word for a key wins even when it can't be read: "cpus=four" clears the 4 set before
    // it. Twenty nines don't fit in 64 bits and leave the count unset as well.
    Settings settings;
  } cases[] = {
      {{"cpus=4", "memory=2GB", "home-mount=ro"}, {4, "2GB", "ro"}},
      {{"cpus=4", "cpus=four"}, {std::nullopt, std::nullopt, std::nullopt}},
      {{"cpus=+3"}, {3, std::nullopt, std::nullopt}},
      {{"cpus=99999999999999999999"}, {}},
      {{"memory=", "=2GB", "cpus", "colour=red"}, {}},
      {{"memory=a=b", "home-mount=whatever"}, {std::nullopt, "a=b", "whatever"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Modes::parseMachineSettings(c.words), c.settings) << ::testing::PrintToString(c.words);
}

TEST(ModeHelpers, BuildWords) {
  // The directory is declared before the variable, so it still exists for as long as HOME points
  // to it. With HOME known, the expansion of "~/" can be compared as plain text.
  const testsupport::TemporaryDirectory privateHome;
  const testsupport::ScopedEnvironmentVariable homeVariable("HOME", privateHome.path().string());
  const std::string home = privateHome.path().string();
  using Build = Modes::BuildWords;
  struct Case {
    Words words;
    // Empty when the tag or the context is missing, or when -t ends the line without a value.
    // Otherwise the last bare word is the context, and the build file defaults to "Dockerfile"
    // inside it. A relative -f path stays as typed and isn't joined to the context: "rel/Dfile"
    // with context "two" remains "rel/Dfile".
    std::optional<Build> result;
  } cases[] = {
      {{"-t", "app:1", "ctx"}, Build{"ctx", "ctx/Dockerfile", "app:1", false}},
      {{"--tag", "app", "--no-cache", "-f", "~/Dfile", "~/ctx"},
       Build{home + "/ctx", home + "/Dfile", "app", true}},
      {{"-t", "app", "-f", "rel/Dfile", "one", "two"}, Build{"two", "rel/Dfile", "app", false}},
      {{"ctx"}, std::nullopt},
      {{"-t", "app"}, std::nullopt},
      {{"ctx", "-t"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Modes::parseBuildWords(c.words), c.result) << ::testing::PrintToString(c.words);
}

}  // namespace modehelperstests
