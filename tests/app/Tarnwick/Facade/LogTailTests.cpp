/*
 * Checks how stored and live log bytes become lines. The tail tests write a file and read it
 * backwards from the end in chunks, up to a byte window. The follow test splits single chunks in
 * memory, with different rules for line breaks. The last test runs a whole streamer where no
 * platform can be reached and waits for its state to settle.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tarnwick/Backend/LogStreamer.h"
#include "TestSupport.h"

namespace {

std::vector<std::string> tailOf(const std::string& content, long maxLines) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "log", content);
  const int fd = ::open((directory / "log").c_str(), O_RDONLY | O_CLOEXEC);
  const VantrelOS::FileHandle handle(fd, true);
  return LogStreamer::readTail(handle, maxLines);
}

TEST(LogTail, LastLinesWithoutEmptyOnes) {
  struct Case {
    std::string content;
    long maxLines;
    std::vector<std::string> lines;
  };
  // Blank lines are dropped and line breaks of several kinds are recognised, Unicode separators
  // included; a CR LF pair is one break. LONG_MAX checks that a huge limit neither overflows nor
  // reserves space.
  const std::vector<Case> cases{
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"", 5, {}},
      {"a\n\n\nb\n\n", 10, {"a", "b"}},
      {"one\r\ntwo\rthree\vfour\ffive\u0085six\u2028seven\u2029eight",
       100,
       {"one", "two", "three", "four", "five", "six", "seven", "eight"}},
      {"x\ny", LONG_MAX, {"x", "y"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tailOf(c.content, c.maxLines), c.lines) << ::testing::PrintToString(c.content);
}

TEST(LogTail, ReadsBackwardsOnlyAsFarAsItsWindow) {
  // 100,000 lines of 50 bytes (5,000,000 bytes): the walk stops after the
  // chunk that fills 4,000,000 bytes, so the oldest lines are never read.
  std::string content;
  // Nine characters of number text, forty of padding and a line feed make the 50 bytes per line.
  const std::string padding(40, 'x');
  for (int i = 0; i < 100000; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "line%05d", i);
    content += number + padding + "\n";
  }
  EXPECT_EQ(tailOf(content, 2), (std::vector<std::string>{"line99998" + padding, "line99999" + padding}));
  const auto all = tailOf(content, LONG_MAX);
  EXPECT_EQ(all.back(), "line99999" + padding);
  // With no useful line limit, the window decides: at least 4,000,000 / 50 = 80,000 lines. The
  // upper bound of 84,000 leaves room for the last chunk to overshoot, but not for reading all
  // 100,000.
  EXPECT_GT(all.size(), 4'000'000u / 50);
  EXPECT_LT(all.size(), 4'200'000u / 50);
}

TEST(LogTail, AChunkEdgeInsideACharacterWaitsForTheNextChunk) {
  // "é" (two bytes) straddles the 65,536-byte edge counted from the end.
  // 65,543 bytes in all: the last chunk begins on the character's second byte.
  std::string content(65530, 'a');
  content = "start\n" + std::string("\xC3\xA9") + content + "\nend\n";
  const auto lines = tailOf(content, 5);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "start");
  // Both bytes must arrive joined. Decoding the last chunk alone would damage the character or
  // lose the line.
  EXPECT_EQ(lines[1].substr(0, 2), "\xC3\xA9");
}

TEST(LogFollow, ChunkLines) {
  EXPECT_EQ(LogStreamer::chunkLines("a\r\nb\r\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(LogStreamer::chunkLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  // Unlike the tail reader, this splitter does not break at a lone carriage return, though it
  // removes one before a line feed.
  EXPECT_EQ(LogStreamer::chunkLines("lone\rreturn\n\n"), (std::vector<std::string>{"lone\rreturn"}));
  EXPECT_EQ(LogStreamer::chunkLines("partial"), (std::vector<std::string>{"partial"}));
  // A chunk that ends in the middle of a character yields no lines at all.
  EXPECT_TRUE(LogStreamer::chunkLines("bad \xC3").empty());
}

TEST(LogStreamerWithoutPlatform, AFailedOpenBecomesOneWarningLine) {
  testsupport::TemporaryDirectory runtime;
  // An empty runtime directory means that opening the logs has nothing to connect to, whatever is
  // running on the machine.
  testsupport::ScopedEnvironmentVariable noPlatform{"XDG_RUNTIME_DIR", runtime.path().string()};
  LogStreamer streamer(100);
  streamer.start(LogStreamer::Container{"nothing"}, false, true, 10);
  // The outcome is awaited through the state, since start may return before the attempt has
  // failed.
  ASSERT_TRUE(streamer.waitFor([](const LogStreamer::State& state) { return !state.isRunning; },
                               std::chrono::seconds(60)));
  const auto state = streamer.state();
  ASSERT_EQ(state.lines.size(), 1u);
  EXPECT_EQ(state.lines[0].rfind("\u26A0\uFE0E failed to open logs: ", 0), 0u) << state.lines[0];
}

}  // namespace
