// The build run against a scripted builder over a socket pair: packets no
// handler takes are dropped and the run goes on; the first failure ends the
// run at once, unanswered packets behind it are never read, and the
// outbound stream ends on every way out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ContainerBuild/BuildFSSyncError.h"
#include "ContainerBuild/BuildPipeline.h"
#include "ContainerBuild/Builder.h"
#include "ContainerBuild/BuilderError.h"
#include "ContainerBuild/TerminalCommand.h"
#include "ContextTree.h"
#include "PacketCollector.h"
#include "ScriptedBuilder.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOCI/Content/LocalContentStore.h"

namespace {

using namespace ContainerBuild;
using buildtest::ScriptedBuilder;
using buildtest::transferPacket;

// A request the synchroniser answers with one reply carrying the same id, so the ids received show
// which requests were served.
proto::ServerStream infoRequest(const char* id) {
  return transferPacket({{"stage", "fssync"}, {"method", "Info"}}, "file.txt", "b1", id);
}

// Four ways for a packet to go unclaimed: a build error, a command completion, no payload at all,
// and an image transfer whose stage no handler serves. The build error matters most, since even
// that does not end the run.
std::vector<proto::ServerStream> ignoredPackets() {
  std::vector<proto::ServerStream> packets(4);
  packets[0].mutable_build_error()->set_message("the builder's own failure");
  packets[1].mutable_command_complete()->set_id("c");
  packets[2].set_build_id("payload-less");
  (*packets[3].mutable_image_transfer()->mutable_metadata())["stage"] = "elsewhere";
  return packets;
}

// Gives each test a context tree, a content store on disk and a configuration that the pipeline
// accepts. A test that needs a bad configuration changes its own copy.
class BuildRun : public testing::Test {
 protected:
  BuildConfig config() const {
    BuildConfig config;
    config.buildID = "b1";
    config.contentStore = store_;
    config.contextDir = tree_.context().string();
    config.dockerfile = {'F', 'R', 'O', 'M'};
    config.tags = {"example.test/one:latest", "example.test/two:latest"};
    config.exports = {BuildExport::parse("type=oci")};
    config.quiet = true;
    return config;
  }

  buildtest::ContextTree tree_;
  // Must stay above store_: members are initialised in declaration order and store_ takes its path
  // from here.
  testsupport::TemporaryDirectory storeDirectory_;
  std::shared_ptr<VantrelOCI::ContentStore> store_ =
      std::make_shared<VantrelOCI::LocalContentStore>(storeDirectory_.path());
};

// Ignored packets come both before the first request and between the two, so the run has to
// survive them at the start and again after it has already replied.
TEST_F(BuildRun, UnclaimedPacketsAreDroppedAndTheRunGoesOn) {
  std::vector<ScriptedBuilder::Step> script;
  // The second value of a step is 0 for a packet that gets no reply and 1 for a request that gets
  // one.
  for (auto& packet : ignoredPackets()) script.push_back({packet, 0});
  script.push_back({infoRequest("t1"), 1});
  for (auto& packet : ignoredPackets()) script.push_back({packet, 0});
  script.push_back({infoRequest("t2"), 1});
  ScriptedBuilder builder(script);
  Builder client(builder.takeClientSocket(), nullptr);
  client.info();
  client.build(config());

  const auto received = builder.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].build_transfer().id(), "t1");
  EXPECT_EQ(received[1].build_transfer().id(), "t2");
  EXPECT_EQ(received[1].build_transfer().source(), "file.txt");

  // The options went as request metadata.
  std::vector<std::string> tags;
  for (const auto& [key, value] : builder.metadata())
    if (key == "tag") tags.push_back(value);
  // Filtering by key keeps the order in which the entries arrived, so this also checks that the
  // tags were sent in their configured order.
  EXPECT_EQ(tags, config().tags);
}

// The middle packet has the fssync stage but no method. The stage is enough for the synchroniser
// to claim it, so it fails in handling instead of being dropped like an unclaimed packet.
TEST_F(BuildRun, TheFirstFailureEndsTheRun) {
  // A request the synchroniser refuses, then one it would answer.
  std::vector<ScriptedBuilder::Step> script = {
      {infoRequest("t1"), 1},
      {transferPacket({{"stage", "fssync"}}, "file.txt", "b1", "bad"), 0},
      {infoRequest("t3"), 1},
  };
  ScriptedBuilder builder(script);
  Builder client(builder.takeClientSocket(), nullptr);
  try {
    client.build(config());
    FAIL() << "the build succeeded";
  } catch (const BuildFSSyncError& error) {
    EXPECT_EQ(error.description(), "method is missing in request");
  }
  const auto received = builder.received();
  // One reply means that the answer to t1 went out before the failure, and that neither the
  // refused request nor t3 behind it was answered.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].build_transfer().id(), "t1");
}

// The unsupported output is refused while the options are turned into metadata, before the call is
// opened. That is why the builder sees neither metadata nor packets, even though its script has a
// request ready.
TEST_F(BuildRun, OutputsAreCheckedBeforeTheCall) {
  ScriptedBuilder builder({{infoRequest("t1"), 1}});
  Builder client(builder.takeClientSocket(), nullptr);
  auto bad = config();
  bad.exports = {BuildExport{"zip", std::nullopt, {}, "type=zip"}};
  EXPECT_THROW(client.build(bad), BuilderError);
  EXPECT_TRUE(builder.received().empty());
  EXPECT_TRUE(builder.metadata().empty());
}

// The packet loop alone, with handlers that record what they were asked.
class RecordingHandler : public BuildPipelineHandler {
 public:
  // The log is held by reference and shared by the handlers of one pipeline, so a single vector
  // shows how their calls interleave. It has to outlive them.
  RecordingHandler(std::string name, std::function<bool(const proto::ServerStream&)> takes,
                   std::vector<std::string>& log, bool failHandle = false, bool failAccept = false)
      : name_(std::move(name)),
        takes_(std::move(takes)),
        log_(log),
        failHandle_(failHandle),
        failAccept_(failAccept) {}
  bool accept(const proto::ServerStream& packet) override {
    // Logged before the possible throw, so that a failing call still leaves its trace; handle does
    // the same.
    log_.push_back(name_ + " accept " + packet.build_id());
    if (failAccept_) throw std::runtime_error(name_ + " accept failed");
    return takes_(packet);
  }
  void handle(const PacketSender& sender, const proto::ServerStream& packet) override {
    log_.push_back(name_ + " handle " + packet.build_id());
    if (failHandle_) throw std::runtime_error(name_ + " handle failed");
    proto::ClientStream reply;
    reply.set_build_id(packet.build_id());
    // One reply per handled packet, which is what the replies column of the table below counts. A
    // handler that throws never gets this far.
    sender.yield(reply);
  }

 private:
  std::string name_;
  std::function<bool(const proto::ServerStream&)> takes_;
  std::vector<std::string>& log_;
  bool failHandle_;
  bool failAccept_;
};

// Makes a receiver that hands out one packet per id and then reports the end of the stream, or
// throws in its place. The position lives in the mutable closure: with ids a and b, the calls give
// a, b and then the end.
BuildPipeline::Receiver receiverOf(std::vector<std::string> ids, bool failAtEnd = false) {
  return [ids = std::move(ids), next = std::size_t{0},
          failAtEnd]() mutable -> std::optional<proto::ServerStream> {
    if (next == ids.size()) {
      if (failAtEnd) throw std::runtime_error("stream broke");
      return std::nullopt;
    }
    proto::ServerStream packet;
    // The id is read before the position moves on, so the end check above always sees the index of
    // the next packet to send.
    packet.set_build_id(ids[next++]);
    return packet;
  };
}

// The first handler takes just packet a and the second takes anything. Packet a must therefore
// never be offered to the second, while b is refused by the first and falls through to it. A
// failure in accept, handle or the receiver ends the loop and reaches the caller unchanged.
TEST(PacketLoop, FirstTakerOnlyAndErrorsEndEverything) {
  const auto all = [](const proto::ServerStream&) { return true; };
  const auto onlyA = [](const proto::ServerStream& packet) { return packet.build_id() == "a"; };
  struct Case {
    const char* name;
    bool failFirstHandle;
    bool failFirstAccept;
    bool failAtEnd;
    std::vector<std::string> expectedLog;
    std::string expectedError;
    // Replies sent before a failure are kept: when the receiver breaks after a and b, both answers
    // are already out, so 2 is expected there and 0 where the first packet fails.
    std::size_t replies;
  };
  const Case cases[] = {
      {"ends normally",
       false,
       false,
       false,
       {"first accept a", "first handle a", "first accept b", "second accept b", "second handle b"},
       "",
       2},
      {"handle fails", true, false, false, {"first accept a", "first handle a"}, "first handle failed", 0},
      {"accept fails", false, true, false, {"first accept a"}, "first accept failed", 0},
      {"receiver fails",
       false,
       false,
       true,
       {"first accept a", "first handle a", "first accept b", "second accept b", "second handle b"},
       "stream broke",
       2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // Handlers are asked in the order of this list, and the expected logs depend on it.
    BuildPipeline pipeline(
        {std::make_shared<RecordingHandler>("first", onlyA, log, c.failFirstHandle, c.failFirstAccept),
         std::make_shared<RecordingHandler>("second", all, log)});
    buildtest::PacketCollector collector;
    // Stays empty when run returns normally, which matches the empty expectedError of the first
    // case.
    std::string error;
    try {
      pipeline.run(collector.sender(), receiverOf({"a", "b"}, c.failAtEnd));
    } catch (const std::runtime_error& failure) {
      error = failure.what();
    }
    EXPECT_EQ(log, c.expectedLog) << c.name;
    EXPECT_EQ(error, c.expectedError) << c.name;
    // The stream was finished: a late reply is not sent.
    EXPECT_FALSE(collector.sender().yield(proto::ClientStream())) << c.name;
    // Counted after the late yield above, so a reply accepted by mistake would show up here as one
    // too many.
    EXPECT_EQ(collector.packets().size(), c.replies) << c.name;
  }
}

// The stop is requested inside accept, after the packet has arrived and while it is being claimed.
// The handler returns true, yet handle is not called, so the token is looked at again between
// accepting a packet and handling it.
TEST(PacketLoop, AStopRequestCancelsAtTheNextCheck) {
  std::vector<std::string> log;
  std::stop_source stop;
  BuildPipeline pipeline({std::make_shared<RecordingHandler>(
      "only",
      [&](const proto::ServerStream&) {
        stop.request_stop();
        return true;
      },
      log)});
  buildtest::PacketCollector collector;
  EXPECT_THROW(pipeline.run(collector.sender(), receiverOf({"a", "b"}), stop.get_token()),
               VantrelExtras::CancellationError);
  // Had the token been checked just once per packet, the log would also hold "only handle a", and
  // a reply would have been collected.
  EXPECT_EQ(log, std::vector<std::string>{"only accept a"});
  EXPECT_TRUE(collector.packets().empty());
}

TEST(PacketLoop, AContextTheSynchroniserRefusesMakesNoPipeline) {
  BuildConfig config;
  config.contextDir = "/no/such/context";
  // The braces make this a construction. With parentheses the statement would declare a new
  // variable named config and test nothing about the context.
  EXPECT_THROW(BuildPipeline{config}, BuildFSSyncError);
}

}  // namespace
