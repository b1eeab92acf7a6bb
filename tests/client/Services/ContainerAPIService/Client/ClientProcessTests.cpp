/*
 * Drives process handles against a fake server that returns prepared replies for each route and
 * records what it receives. Tests queue the replies, start the server, call the handle, and then
 * check the ids, value types and connection of the recorded requests. They also check how exit
 * codes and errors come back to the caller, and that a pending wait does not hold up other calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ClientTestSupport.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

using namespace ContainerAPIClient;
using namespace clienttests;
using namespace std::chrono_literals;
using testsupport::FakeReply;

namespace {

using ClientProcessTest = APIServerTest;

TEST_F(ClientProcessTest, TheInitProcessIsKnownByItsContainer) {
  server_.answer("containerBootstrap", FakeReply());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerKill", FakeReply());
  server_.start();
  ContainerClient client;
  // The init process has no id of its own, so its handle sends the container's id in both fields.
  auto init = client.bootstrap("c1", {}, {});
  init.start();
  init.kill(9);

  const auto requests = server_.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : {requests[1], requests[2]}) {
    SCOPED_TRACE(request.route);
    EXPECT_EQ(request.text("id"), "c1");
    EXPECT_EQ(request.text("processIdentifier"), "c1");
  }
  EXPECT_EQ(requests[1].route, "containerStartProcess");
  // Exactly two values means that start sends nothing besides the two ids.
  EXPECT_EQ(requests[1].values.size(), 2u);
  EXPECT_EQ(requests[2].type("signal"), "int64");
  EXPECT_EQ(requests[2].text("signal"), "9");
}

TEST_F(ClientProcessTest, AFurtherProcessSendsItsOwnIdWithTheContainers) {
  server_.answer("containerCreateProcess", FakeReply());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerResize", FakeReply());
  server_.answer("containerKill", FakeReply());
  // Replies queued for one route are used in order, so the three waits below get 7, no exit code,
  // and -1.
  server_.answer("containerWait", FakeReply().int64("exitCode", 7));
  server_.answer("containerWait", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", -1));
  server_.start();
  ContainerClient client;
  auto process = client.createProcess("c1", "p1", sampleProcess(), {});
  process.start();
  process.resize(VantrelOS::Terminal::Size(120, 40));
  process.kill(15);
  EXPECT_EQ(process.wait(), 7);
  EXPECT_EQ(process.wait(), 0) << "a reply without an exit code";
  EXPECT_EQ(process.wait(), -1);

  const auto requests = server_.requests(7);
  ASSERT_EQ(requests.size(), 7u);
  // Request 0 is the create call; it serves as the reference for the connection the handle must
  // share.
  for (std::size_t index = 1; index < requests.size(); ++index) {
    SCOPED_TRACE(requests[index].route);
    EXPECT_EQ(requests[index].text("id"), "c1");
    EXPECT_EQ(requests[index].text("processIdentifier"), "p1");
    EXPECT_EQ(requests[index].connection, requests[0].connection)
        << "the handle uses its client's connection";
  }
  const auto& resize = requests[2];
  EXPECT_EQ(resize.type("width"), "uint64");
  EXPECT_EQ(resize.text("width"), "120");
  EXPECT_EQ(resize.type("height"), "uint64");
  EXPECT_EQ(resize.text("height"), "40");
  EXPECT_EQ(requests[3].type("signal"), "int64");
  EXPECT_EQ(requests[3].text("signal"), "15");
}

TEST_F(ClientProcessTest, ServerErrorsReachTheCallerAsSent) {
  const VantrelError sent(VantrelError::Code::notFound, "process p1 not found");
  for (const char* route : {"containerStartProcess", "containerResize", "containerKill", "containerWait"})
    server_.answer(route, FakeReply::error("notFound", "process p1 not found"));
  // The second wait reply: 2^40 is 1099511627776, too large for a 32-bit exit code. The first wait
  // takes the error queued above.
  server_.answer("containerWait", FakeReply().int64("exitCode", std::int64_t{1} << 40));
  server_.start();
  // The client is a temporary that is gone after this line, so the handle must keep the connection
  // usable by itself.
  ClientProcessImpl process("c1", "p1", ContainerClient().xpcClient);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { process.start(); }, [&] { process.resize(VantrelOS::Terminal::Size(1, 1)); },
           [&] { process.kill(2); }, [&] { process.wait(); }}) {
    auto error = thrownBy(call);
    EXPECT_EQ(error, sent);
    // An empty cause shows that the server's error was passed on and not wrapped in another.
    EXPECT_FALSE(error.cause);
  }
  auto tooLarge = thrownBy([&] { process.wait(); });
  EXPECT_EQ(tooLarge.code, VantrelError::Code::internalError);
  EXPECT_EQ(tooLarge.message, "exit code 1099511627776 of process p1 is out of range");
}

TEST_F(ClientProcessTest, ResizeAndKillGoOutWhileWaitIsPending) {
  server_.answer("containerWait", FakeReply().int64("exitCode", 3).after(3s));
  server_.answer("containerResize", FakeReply());
  server_.answer("containerKill", FakeReply());
  server_.start();
  ClientProcessImpl process("c1", std::nullopt, ContainerClient().xpcClient);
  // Without launch::async the call could be deferred until get(), and no wait request would be
  // pending during the calls below.
  auto waiting = std::async(std::launch::async, [&] { return process.wait(); });
  // Called for its waiting: the wait request must have reached the server before resize and kill
  // are sent.
  server_.requests(1);
  process.resize(VantrelOS::Terminal::Size(80, 24));
  process.kill(28);
  // Polls without blocking. If resize and kill had queued behind the wait, they would return only
  // after its three-second reply, and the future would be ready by now.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "wait returned before its reply";
  EXPECT_EQ(waiting.get(), 3);
}

}  // namespace
