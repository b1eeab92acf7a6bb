// The output relay: output in arrival order, one acknowledgement per piece,
// and nothing at all in a quiet build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ContainerBuild/BuildStdio.h"
#include "ContainerBuild/TerminalCommand.h"
#include "PacketCollector.h"

namespace {

using namespace ContainerBuild;

// Sets the build id even when it is empty, and the data likewise, so that the relay can be given a
// piece with neither.
proto::ServerStream ioPacket(const std::string& buildID, proto::Stdio type, const std::string& data) {
  proto::ServerStream packet;
  packet.set_build_id(buildID);
  packet.mutable_io()->set_type(type);
  packet.mutable_io()->set_data(data);
  return packet;
}

// Puts a pipe in place of the terminal: the relay writes to one end and the test reads back the
// other.
class Relay : public testing::Test {
 protected:
  // Non-blocking, because written() reads while the write end is still open. A blocking read would
  // wait forever once the pipe was empty.
  Relay() { EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Relay() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string written() {
    std::string out;
    char buffer[256];
    ssize_t count;
    // Ends when read returns -1 on an empty pipe, not at end of file, which cannot come while the
    // write end is open.
    while ((count = ::read(pipe_[0], buffer, sizeof(buffer))) > 0)
      out.append(buffer, static_cast<std::size_t>(count));
    return out;
  }
  int pipe_[2];
};

// Both output types go to the one descriptor in arrival order. The last packet has no data and no
// build id, and is acknowledged all the same.
TEST_F(Relay, WritesInOrderAndAcknowledgesEachPiece) {
  BuildStdio relay(false, pipe_[1]);
  buildtest::PacketCollector collector;
  const proto::ServerStream packets[] = {ioPacket("b1", proto::STDERR, "first "),
                                         ioPacket("b1", proto::STDOUT, "second"),
                                         ioPacket("", proto::STDOUT, "")};
  for (const auto& packet : packets) {
    EXPECT_TRUE(relay.accept(packet));
    relay.handle(collector.sender(), packet);
  }
  EXPECT_EQ(written(), "first second");
  const auto acks = collector.packets();
  ASSERT_EQ(acks.size(), 3u);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].build_id(), packets[i].build_id());
    // The build id comes back twice, once on the packet and once as the id of the command.
    EXPECT_EQ(acks[i].command().id(), packets[i].build_id());
    EXPECT_EQ(TerminalCommand::decode(acks[i].command().command()),
              (TerminalCommand{"terminal", "ack", 0, 0}));
  }
}

// Quiet output is still claimed, but it is neither written nor acknowledged.
TEST_F(Relay, QuietTakesOutputAndDropsIt) {
  BuildStdio relay(true, pipe_[1]);
  buildtest::PacketCollector collector;
  const auto packet = ioPacket("b1", proto::STDOUT, "hidden");
  EXPECT_TRUE(relay.accept(packet));
  relay.handle(collector.sender(), packet);
  EXPECT_EQ(written(), "");
  EXPECT_TRUE(collector.packets().empty());
}

// Accept turns away a packet without output, and handle makes its own check, failing by exception
// if it is called with one anyway.
TEST_F(Relay, OnlyOutputPackets) {
  BuildStdio relay(false, pipe_[1]);
  proto::ServerStream error;
  error.mutable_build_error()->set_message("x");
  EXPECT_FALSE(relay.accept(error));
  buildtest::PacketCollector collector;
  EXPECT_STREQ(
      [&] {
        try {
          relay.handle(collector.sender(), error);
        } catch (const BuildStdio::Error& failure) {
          return failure.what();
        }
        return "no failure";
      }(),
      "io field missing in packet");
}

// With the read end gone, a write fails with EPIPE and raises SIGPIPE, which by default kills the
// process. The relay has to get past both and still acknowledge the lost piece.
TEST_F(Relay, AClosedOutputDoesNotEndTheBuild) {
  BuildStdio relay(false, pipe_[1]);
  ::close(pipe_[0]);
  // Gives the slot a descriptor of its own again, so that the destructor does not close the same
  // number twice.
  pipe_[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  buildtest::PacketCollector collector;
  EXPECT_NO_THROW(relay.handle(collector.sender(), ioPacket("b", proto::STDOUT, "lost")));
  EXPECT_EQ(collector.packets().size(), 1u);
}

}  // namespace
