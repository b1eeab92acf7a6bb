// The system log stand-in: entries written by several processes, read back
// by time and subsystem, followed as they come, and the `log` tool over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "../xpc/XPCTestSupport.h"
#include "TestSupport.h"
#include "oslog/UnifiedLog.h"

using namespace std::chrono_literals;

namespace {

// The tests share a log store on the machine and check exact entry counts, so they hold only if
// each starts with an empty store. Entries get in either through oslog::append, which stamps the
// present time, or as ready-made lines written to system.log, the way to give one a past time.
// They are read back through readSince, a Follower or the tool.
class UnifiedLogTest : public ::testing::Test {
 protected:
  xpctest::RuntimeDirectory runtime_;

  // The tool runs as a separate process, so what it prints has passed through the stored file and
  // not through this process's memory.
  testsupport::CommandResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LOG_TOOL_PATH);
    return testsupport::runCommand(arguments);
  }
};

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
  return found;
}

// Four writers of 200 entries make 800. Each message is over 300 characters long, so that writes
// which mix would break lines and lower the count.
TEST_F(UnifiedLogTest, EntriesOfSeveralProcessesStayWhole) {
  // Forked writers append at the same time; every line must come back whole.
  constexpr int writers = 4, perWriter = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < perWriter; ++i)
        oslog::append(oslog::EntryType::info, "com.veduv.container", "W" + std::to_string(w),
                      std::string(300, 'x') + std::to_string(i));
      // Without this exit the child would go on with the loop, fork writers of its own and run the
      // rest of the tests. _Exit also skips the destructors and buffers inherited from the parent.
      std::_Exit(0);
    }
    children.push_back(child);
  }
  // All writers have ended before the store is read, so a missing entry is a lost one and not a
  // late one.
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  const auto entries = oslog::readSince(std::chrono::system_clock::now() - 1min);
  ASSERT_EQ(entries.size(), std::size_t(writers * perWriter));
  // Equal times are allowed, since two processes may write within the same clock tick.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].time, entries[i].time);
  EXPECT_EQ(entries[0].subsystem, "com.veduv.container");
  EXPECT_EQ(entries[0].type, oslog::EntryType::info);
  // The entry must carry the pid of the forked writer, which a pid remembered from before the fork
  // would not give.
  EXPECT_NE(entries[0].pid, ::getpid());
}

TEST_F(UnifiedLogTest, OldEntriesAndForeignLinesAreLeftOut) {
  const auto directory = oslog::storeDirectory(true);
  oslog::Entry old{
      std::chrono::system_clock::now() - 2h, 1, "old", oslog::EntryType::error, "s", "c", "ancient"};
  // One well-formed old entry is followed by a line that is no JSON and by a JSON object with
  // nothing but a time. Neither may hide the entry appended after them.
  testsupport::writeFile(directory / "system.log", oslog::formatLine(old) + "not json\n{\"time\":1}\n");
  oslog::append(oslog::EntryType::error, "s", "c", "recent");
  const auto recent = oslog::readSince(std::chrono::system_clock::now() - 1h);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].message, "recent");
  // With no lower bound in time the old entry counts again, giving two. The two foreign lines stay
  // out whatever the span.
  EXPECT_EQ(oslog::readSince(std::chrono::system_clock::time_point::min()).size(), 2u);
}

TEST_F(UnifiedLogTest, RotationKeepsOneOlderGenerationAndTheFollowerCrossesIt) {
  // The follower is made before the first append, so every entry of the test is new to it.
  oslog::Follower follower;
  const std::string big(64 * 1024, 'y');
  // The division rounds down, and the two extra rounds carry the messages alone past the limit by
  // more than one message. With a limit of 1 MiB it would be 16 + 2 = 18 rounds.
  const auto rounds = oslog::rotationSize / big.size() + 2;
  for (std::size_t i = 0; i < rounds; ++i) oslog::append(oslog::EntryType::defaultType, "s", "c", big);
  const auto directory = oslog::storeDirectory(false);
  EXPECT_TRUE(std::filesystem::exists(directory / "system.log.1"));
  EXPECT_LT(std::filesystem::file_size(directory / "system.log"), oslog::rotationSize);
  // This is the first poll, made after the rotation: the follower has to finish the renamed file
  // before it goes on to the new one.
  EXPECT_EQ(follower.poll().size(), rounds);
  EXPECT_EQ(oslog::readSince(std::chrono::system_clock::time_point::min()).size(), rounds);
  oslog::append(oslog::EntryType::defaultType, "s", "c", "after");
  // The second poll returns the new entry alone, so the first one moved the follower's place
  // forward.
  const auto next = follower.poll();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].message, "after");
}

TEST_F(UnifiedLogTest, ToolShowsBySubsystemTypeAndSpan) {
  oslog::Entry old{std::chrono::system_clock::now() - 2h,
                   1,
                   "old",
                   oslog::EntryType::error,
                   "com.veduv.container",
                   "c",
                   "two hours ago"};
  testsupport::writeFile(oslog::storeDirectory(true) / "system.log", oslog::formatLine(old));
  oslog::append(oslog::EntryType::defaultType, "com.veduv.container", "APIServer", "default entry");
  oslog::append(oslog::EntryType::info, "com.veduv.container", "APIServer", "info entry");
  oslog::append(oslog::EntryType::debug, "com.veduv.container", "APIServer", "debug entry");
  oslog::append(oslog::EntryType::error, "com.veduv.other", "X", "other subsystem");

  const std::string predicate = "subsystem = 'com.veduv.container'";
  auto shown = tool({"show", "--last", "5m", "--predicate", predicate});
  ASSERT_EQ(shown.exitStatus, 0) << shown.standardError;
  EXPECT_EQ(count(shown.standardOutput, "default entry"), 1u);
  // Info entries are shown only when --info asks for them, so this one is missing although its
  // subsystem and time match.
  EXPECT_EQ(count(shown.standardOutput, "info entry"), 0u);
  EXPECT_EQ(count(shown.standardOutput, "other subsystem"), 0u);
  EXPECT_EQ(count(shown.standardOutput, "two hours ago"), 0u);
  // Cuts off the header, the first line of the output.
  const auto line = shown.standardOutput.substr(shown.standardOutput.find('\n') + 1);
  EXPECT_TRUE(line.find(" Default oslogTests[" + std::to_string(::getpid()) +
                        "]: [com.veduv.container:APIServer] default entry\n") != std::string::npos)
      << shown.standardOutput;

  // Three hours take in the entry of two hours ago. The predicate is spelled with == and double
  // quotes here, which must mean the same as = and single quotes above.
  shown = tool(
      {"show", "--info", "--debug", "--last", "3h", "--predicate", R"(subsystem == "com.veduv.container")"});
  ASSERT_EQ(shown.exitStatus, 0) << shown.standardError;
  for (const char* text : {"two hours ago", "default entry", "info entry", "debug entry"})
    EXPECT_EQ(count(shown.standardOutput, text), 1u) << text;
  EXPECT_LT(shown.standardOutput.find("two hours ago"), shown.standardOutput.find("default entry"));

  // In turn: a span with an unknown unit, a predicate on another field, an unknown subcommand and
  // an option without its value. Each ends with 64, the usage error of sysexits.h.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"show", "--last", "5x"},
                                                               {"show", "--predicate", "process = 'x'"},
                                                               {"tail"},
                                                               {"show", "--last"}}) {
    const auto refused = tool(bad);
    EXPECT_EQ(refused.exitStatus, 64) << bad[0];
    EXPECT_NE(refused.standardError.find("usage: log"), std::string::npos);
  }
}

TEST_F(UnifiedLogTest, ToolStreamsNewEntriesUntilInterrupted) {
  oslog::append(oslog::EntryType::defaultType, "com.veduv.container", "c", "before the stream");
  const auto output = runtime_.path() / "stream.out";
  // The file exists before the fork, so the child can open it without O_CREAT and the parent's
  // polling never meets a missing file.
  testsupport::writeFile(output, "");
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 1);
    ::execl(LOG_TOOL_PATH, "log", "stream", "--predicate", "subsystem = 'com.veduv.container'", nullptr);
    // Reached only if execl fails.
    std::_Exit(127);
  }
  // The stream ends with the test, whatever happens in it.
  struct Interrupt {
    pid_t child;
    ~Interrupt() {
      ::kill(child, SIGINT);
      ::waitpid(child, nullptr, 0);
    }
  } interrupt{child};
  // The header shows that the stream has taken its place at the end.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Both waiting loops share this one deadline, so together they take 20 seconds at most.
  while (testsupport::readFile(output).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  oslog::append(oslog::EntryType::defaultType, "com.veduv.container", "c", "during the stream");
  std::string text;
  while ((text = testsupport::readFile(output)).find("during the stream") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(text.find("during the stream"), std::string::npos) << text;
  // This means something only once the later entry has arrived: an earlier one would have been
  // streamed before it.
  EXPECT_EQ(text.find("before the stream"), std::string::npos) << text;
}

}  // namespace
