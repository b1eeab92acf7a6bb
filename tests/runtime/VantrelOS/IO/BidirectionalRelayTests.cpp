/*
 * Runs a BidirectionalRelay between two descriptors and checks what comes out at the far ends.
 * Bytes written to one side must reach the other in order, end of file is passed on for each
 * direction separately, and the relay closes its two descriptors once both directions have ended
 * or it is stopped. Its log is recorded: tests wait for a line in it to know that backpressure has
 * set in, and examine the lines afterwards. Reads at the far ends are limited by a poll, so
 * missing data fails a test instead of blocking that read for good.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogSink.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/BidirectionalRelay.h"

using VantrelOS::BidirectionalRelay;
using VantrelOS::SerialQueue;
using namespace std::chrono_literals;

namespace {

// Two socket pairs; the relay joins relayFd1 and relayFd2, and the test talks
// through side1 and side2.
struct RelayFixture {
  int side1 = -1, relayFd1 = -1, relayFd2 = -1, side2 = -1;
  std::shared_ptr<testsupport::RecordingLogSink> sink = std::make_shared<testsupport::RecordingLogSink>();
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("relay", sink);

  RelayFixture() {
    int a[2], b[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    side1 = a[0];
    relayFd1 = a[1];
    relayFd2 = b[0];
    side2 = b[1];
    // Lowered from spdlog's default of info, so that debug lines reach the sink too.
    log->set_level(spdlog::level::debug);
  }
  // Only the outer ends are closed here. A relay that has run closes relayFd1 and relayFd2 itself,
  // and closing those numbers again could hit an unrelated descriptor. For the same reason a test
  // that closes a side early sets it to -1.
  ~RelayFixture() {
    if (side1 >= 0) ::close(side1);
    if (side2 >= 0) ::close(side2);
  }
};

// send may take only part of the data, so the loop continues from what was accepted. MSG_NOSIGNAL
// turns a vanished peer into an error return, and the helper then gives up quietly because some
// tests end the relay while a writer is still busy.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until end of file; fails the test when nothing arrives for 30 s.
std::string readToEnd(int fd) {
  std::string received;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit starts afresh with every chunk, so it bounds the silence between chunks and not
    // the whole transfer.
    if (::poll(&p, 1, 30000) <= 0) {
      ADD_FAILURE() << "no end of file after " << received.size() << " bytes";
      return received;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read error counts as the end too, so the caller gets what arrived before it and judges by
    // the content.
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Returns fewer bytes than asked for on a time-out, an error or end of file, which the caller's
// comparison then shows.
std::string readExactly(int fd, std::size_t count) {
  std::string received;
  char buffer[4096];
  while (received.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    // Asks for no more than is still missing, so later bytes stay in the descriptor for the next
    // read.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - received.size()));
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// Each byte depends on its index alone: index 1 gives 7919 % 251 = 138. The values repeat every
// 251 bytes, a prime that does not divide power-of-two buffer sizes, so a lost or swapped block of
// such a size shows up. A shorter pattern is also a prefix of a longer one.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) % 251);
  return data;
}

}  // namespace

TEST(BidirectionalRelay, SlowReaderLosesNothingAndHalfCloseIsPassedOn) {
  RelayFixture f;
  BidirectionalRelay relay(f.relayFd1, f.relayFd2, std::nullopt, f.log);
  relay.start();

  // The size must exceed what the sockets and the relay can hold together, or the backpressure
  // line awaited below would not appear.
  const std::string data = pattern(4 * 1024 * 1024);
  std::jthread writer([&] {
    writeAll(f.side1, data);
    ::shutdown(f.side1, SHUT_WR);
  });
  // The reader starts only once the relay has had to hold bytes back.
  f.sink->waitForLineStartingWith("write blocked, applying backpressure");
  EXPECT_EQ(readToEnd(f.side2), data) << "bytes lost or reordered";
  writer.join();

  // The other direction still flows after the first one ended.
  writeAll(f.side2, "reply");
  EXPECT_EQ(readExactly(f.side1, 5), "reply");
  ::shutdown(f.side2, SHUT_WR);
  EXPECT_EQ(readToEnd(f.side1), "");
  relay.waitForCompletion();

  // Sockets splice through a pipe: what waits is at most one pipe's worth.
  const auto lines = f.sink->lines();
  for (const auto& line : lines) {
    const auto at = line.find("pendingBytes=");
    if (at != std::string::npos) {
      // 13 is the length of "pendingBytes=", so stoul starts at the first digit and stops after
      // the last one. The bound 1 << 20 is 1048576 bytes.
      EXPECT_LE(std::stoul(line.substr(at + 13)), 1u << 20) << line;
    }
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("backpressure relieved, resuming reads", 0) == 0;
  }));
  EXPECT_EQ(lines.back(),
            "closing fds fd1=" + std::to_string(f.relayFd1) + " fd2=" + std::to_string(f.relayFd2));
}

// A terminal cannot splice: its bytes go through the relay's page-sized
// buffer, and no more than that waits when the other side is slow.
TEST(BidirectionalRelay, ATerminalEndIsCopiedThroughTheBuffer) {
  int terminal = -1, terminalUser = -1;
  ASSERT_EQ(::openpty(&terminal, &terminalUser, nullptr, nullptr, nullptr), 0);
  // Raw mode switches off echo, line editing and the translation of special characters. Without
  // it, pattern bytes such as 3 or 13 would be treated as an interrupt or changed on the way.
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminalUser, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminalUser, TCSANOW, &raw), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  RelayFixture f;  // for its log
  BidirectionalRelay relay(terminal, pair[0], std::nullopt, f.log);
  relay.start();

  const std::string data = pattern(1 << 20);
  std::jthread writer([&] { writeAll(pair[1], data); });
  f.sink->waitForLineStartingWith("write blocked, applying backpressure");
  // Read by count and not to end of file, since the writer leaves its side open.
  EXPECT_EQ(readExactly(terminalUser, data.size()), data) << "bytes lost or reordered";
  writer.join();
  ASSERT_EQ(::write(terminalUser, "reply", 5), 5);
  EXPECT_EQ(readExactly(pair[1], 5), "reply");

  const std::size_t page = static_cast<std::size_t>(::getpagesize());
  for (const auto& line : f.sink->lines()) {
    const auto at = line.find("pendingBytes=");
    if (at != std::string::npos) {
      EXPECT_LE(std::stoul(line.substr(at + 13)), page) << line;
    }
  }
  ::close(pair[1]);
  ::close(terminalUser);
  relay.waitForCompletion();
}

TEST(BidirectionalRelay, StaysHalfClosedUntilTheSecondDirectionEnds) {
  RelayFixture f;
  BidirectionalRelay relay(f.relayFd1, f.relayFd2, std::nullopt, f.log);
  relay.start();
  ::shutdown(f.side1, SHUT_WR);
  EXPECT_EQ(readToEnd(f.side2), "") << "end of file must reach the other side";

  for (const std::string message : {"still", "flowing"}) {
    writeAll(f.side2, message);
    EXPECT_EQ(readExactly(f.side1, message.size()), message);
  }
  EXPECT_EQ(::fcntl(f.relayFd1, F_GETFD) >= 0, true) << "descriptors stay open while half-closed";

  ::close(f.side2);
  f.side2 = -1;
  relay.waitForCompletion();
  EXPECT_EQ(readToEnd(f.side1), "");
  // Completion is remembered: later waits return at once.
  relay.waitForCompletion();
  relay.waitForCompletion();
}

TEST(BidirectionalRelay, StopDropsPendingBytesAndCompletes) {
  RelayFixture f;
  BidirectionalRelay relay(f.relayFd1, f.relayFd2, std::nullopt, f.log);
  relay.start();
  std::jthread writer([&] { writeAll(f.side1, pattern(8 * 1024 * 1024)); });
  f.sink->waitForLineStartingWith("write blocked, applying backpressure");

  std::jthread waiter([&] { relay.waitForCompletion(); });
  // The waiter may get to its wait before or after this call, and has to return either way. The
  // second stop must change nothing.
  relay.stop();
  relay.stop();
  waiter.join();
  writer.join();  // the writer's peer is gone, so its writes fail
  // Bytes that had reached this socket before the stop can still be read after the relay has
  // closed its end.
  const std::string received = readToEnd(f.side2);
  EXPECT_LT(received.size(), 8u * 1024 * 1024);
  EXPECT_EQ(received, pattern(received.size())) << "what did arrive came in order";
}

TEST(BidirectionalRelay, StopFromTheRelaysOwnQueueDoesNotDeadlock) {
  RelayFixture f;
  const SerialQueue queue("test-relay-queue");
  BidirectionalRelay relay(f.relayFd1, f.relayFd2, queue);
  relay.start();
  // The stop runs on the very queue the relay works on. If it waited there for other work on that
  // queue, it would wait for itself.
  queue.async([&] { relay.stop(); });
  relay.waitForCompletion();
  EXPECT_EQ(readToEnd(f.side1), "");
  EXPECT_EQ(readToEnd(f.side2), "");
}

TEST(BidirectionalRelay, InvalidDescriptorFailsStartAndLeavesTheRelayInert) {
  RelayFixture f;
  // Duplicating and closing at once gives a number that is known to be free, so the relay's first
  // fcntl on it fails with EBADF.
  const int closed = ::dup(f.side1);
  ::close(closed);
  BidirectionalRelay relay(closed, f.relayFd2);
  try {
    relay.start();
    FAIL() << "expected a VantrelError";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
    EXPECT_EQ(error.message,
              "fcntl F_GETFL failed on fd " + std::to_string(closed) + ": errno " + std::to_string(EBADF));
  }
  relay.stop();
  EXPECT_GE(::fcntl(f.relayFd2, F_GETFD), 0) << "an inert relay never closes its descriptors";
  ::close(f.relayFd1);
  ::close(f.relayFd2);
}

TEST(BidirectionalRelay, PeerThatVanishedEndsTheRelayWithoutKillingTheProcess) {
  // With the default disposition a write to a socket whose peer has gone
  // raises SIGPIPE, which would end the whole process.
  const sighandler_t previous = ::signal(SIGPIPE, SIG_DFL);
  RelayFixture f;
  BidirectionalRelay relay(f.relayFd1, f.relayFd2, std::nullopt, f.log);
  relay.start();
  ::close(f.side2);
  f.side2 = -1;
  // writeAll suppresses SIGPIPE for its own sends, so one that ended the process here would come
  // from the relay's writes.
  writeAll(f.side1, pattern(1 << 20));
  relay.waitForCompletion();
  // The failed write in one direction ends the other as well, so this side sees end of file
  // although it never closed.
  EXPECT_EQ(readToEnd(f.side1), "");
  const auto lines = f.sink->lines();
  const std::string failedWrite =
      "write failed: fd " + std::to_string(f.relayFd2) + ", errno " + std::to_string(EPIPE);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind("I/O error", 0) == 0 && line.find(failedWrite) != std::string::npos;
  })) << "the failed write is reported as a warning";
  ::signal(SIGPIPE, previous);
}
