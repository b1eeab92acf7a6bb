// The output log of a container's init process: whole lines of both
// streams in one file, every chunk passed on to the client's descriptor at
// once, and a client that goes away stopping only its own copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OutputLog.h"
#include "Pipe.h"
#include "TestSupport.h"

namespace outputlogtests {

namespace fs = std::filesystem;
using runtimelinux::OutputLog;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ContainerOutputLog : public ::testing::Test {
 protected:
  std::string logged() const { return testsupport::readFile(file); }

  testsupport::TemporaryDirectory directory;
  const fs::path file = directory / "stdio.log";
};

TEST_F(ContainerOutputLog, KeepsTheLinesOfBothStreamsWhole) {
  // `writes` go to stream 0 (standard output) or 1 (standard error); the
  // log holds `beforeClose` until the streams are closed, in their order.
  const struct {
    const char* what;
    std::vector<std::pair<int, std::string>> writes;
    std::string beforeClose;
    std::string afterClose;
  } cases[] = {
      {"whole lines in the order they came", {{0, "a\n"}, {1, "b\n"}, {0, "c\n"}}, "a\nb\nc\n", "a\nb\nc\n"},
      {"a partial line waits for its newline while the other stream's line passes",
       {{0, "hel"}, {1, "oops\n"}, {0, "lo\n"}},
       "oops\nhello\n",
       "oops\nhello\n"},
      {"several lines and a tail in one chunk", {{0, "1\n2\n3"}, {1, "x\n"}}, "1\n2\nx\n", "1\n2\nx\n3"},
      {"tails without a newline are written at the end",
       {{1, "no newline"}, {0, "out"}},
       "",
       "outno newline"},
      {"empty lines and carriage returns as they came",
       {{0, "\n\r\n"}, {0, "a\rb\n"}},
       "\n\r\na\rb\n",
       "\n\r\na\rb\n"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // An earlier run's log is continued, not replaced.
    testsupport::writeFile(file, "earlier\n");
    {
      const auto log = OutputLog::open(file);
      const std::shared_ptr<Vantrel::Writer> streams[] = {log->stream(std::nullopt),
                                                          log->stream(std::nullopt)};
      for (const auto& [stream, chunk] : each.writes) streams[stream]->write(bytesOf(chunk));
      EXPECT_EQ(logged(), "earlier\n" + each.beforeClose);
      for (const auto& stream : streams) stream->close();
    }
    EXPECT_EQ(logged(), "earlier\n" + each.afterClose);
  }
}

TEST_F(ContainerOutputLog, HoldsBackNoMoreThanALongLineAndSplitsNoCharacter) {
  const auto log = OutputLog::open(file);
  const auto stream = log->stream(std::nullopt);
  const std::size_t longest = OutputLog::longestHeldLine;

  // A two-byte character across the limit goes to the log after it, whole.
  const std::string first = std::string(longest - 1, 'a') + "\xc3\xa9" + "b";
  stream->write(bytesOf(first));
  EXPECT_EQ(logged(), std::string(longest - 1, 'a'));

  // A line of no end, in small chunks, is in the log but for what is held.
  std::string endless;
  for (int chunk = 0; chunk < 300; ++chunk) endless += std::string(999, 'x') + "y";
  for (std::size_t at = 0; at < endless.size(); at += 1000) stream->write(bytesOf(endless.substr(at, 1000)));
  EXPECT_GE(logged().size(), first.size() + endless.size() - longest);

  stream->close();
  EXPECT_EQ(logged(), first + endless);
}

TEST_F(ContainerOutputLog, PassesEveryChunkOnToTheClientAtOnce) {
  testsupport::Pipe output;
  testsupport::Pipe error;
  const auto log = OutputLog::open(file);
  const auto out = log->stream(output.giveWriteEnd());
  const auto err = log->stream(error.giveWriteEnd());

  out->write(bytesOf("prompt> "));
  EXPECT_EQ(output.available(), "prompt> ") << "a partial line is held back only from the log";
  err->write(bytesOf("warning\n"));
  out->write(bytesOf("answer\n"));
  EXPECT_EQ(output.available(), "answer\n");
  EXPECT_EQ(error.available(), "warning\n");
  EXPECT_EQ(logged(), "warning\nprompt> answer\n");

  // Closing a stream ends it for its client.
  out->close();
  err->close();
  EXPECT_TRUE(output.endSeen());
  EXPECT_TRUE(error.endSeen());
}

TEST_F(ContainerOutputLog, AClientThatWentAwayStopsOnlyItsCopy) {
  testsupport::Pipe output;
  const int forwarded = output.writeEnd;
  const auto log = OutputLog::open(file);
  const auto stream = log->stream(output.giveWriteEnd());
  stream->write(bytesOf("seen\n"));
  EXPECT_EQ(output.available(), "seen\n");

  ::close(std::exchange(output.readEnd, -1));
  // No write fails: the process is neither stopped nor told.
  for (const char* line : {"after 1\n", "after 2\n", "after 3\n"})
    EXPECT_NO_THROW(stream->write(bytesOf(line)));
  EXPECT_FALSE(testsupport::isOpen(forwarded)) << "the client's descriptor is kept after it failed";
  EXPECT_EQ(logged(), "seen\nafter 1\nafter 2\nafter 3\n");
  stream->close();
}

TEST_F(ContainerOutputLog, WaitsForAFullNonBlockingClientInsteadOfDroppingIt) {
  testsupport::Pipe output;
  ASSERT_EQ(::fcntl(output.writeEnd, F_SETFL, O_NONBLOCK), 0);
  const auto log = OutputLog::open(file);
  const auto stream = log->stream(output.giveWriteEnd());
  // Far more than a pipe holds, read only after a while.
  const std::string line = std::string(1023, 'z') + "\n";
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[65536];
    for (;;) {
      const auto count = ::read(output.readEnd, buffer, sizeof buffer);
      if (count <= 0) return;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  for (int i = 0; i < 1024; ++i) stream->write(bytesOf(line));
  stream->close();
  reader.join();
  EXPECT_EQ(received.size(), 1024 * line.size());
  EXPECT_EQ(logged(), testsupport::repeated(line, 1024));
}

TEST_F(ContainerOutputLog, StreamsWritingAtOnceNeverCutIntoEachOthersLines) {
  const auto log = OutputLog::open(file);
  constexpr int linesEach = 2000;
  // Each stream's lines in chunks cut at arbitrary places.
  const auto writeLines = [&](const std::string& name, unsigned seed) {
    const auto stream = log->stream(std::nullopt);
    std::string text;
    for (int i = 0; i < linesEach; ++i) text += name + "-" + std::to_string(i) + "\n";
    std::mt19937 random(seed);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 40)(random);
      stream->write(bytesOf(std::string_view(text).substr(at, size)));
      at += size;
    }
    stream->close();
  };
  std::thread out(writeLines, "out", 1);
  std::thread err(writeLines, "err", 2);
  out.join();
  err.join();

  int next[2] = {0, 0};
  for (const auto& line : testsupport::linesOf(logged())) {
    const int stream = line.starts_with("out-") ? 0 : line.starts_with("err-") ? 1 : -1;
    ASSERT_NE(stream, -1) << "a line cut into: " << line;
    ASSERT_EQ(line.substr(4), std::to_string(next[stream])) << "out of order or cut: " << line;
    ++next[stream];
  }
  EXPECT_EQ(next[0], linesEach);
  EXPECT_EQ(next[1], linesEach);
}

}  // namespace outputlogtests
