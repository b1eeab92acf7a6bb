/*
 * Exercises the typed client over a real connection to a scripted agent: statuses, metadata,
 * options that end a call, and streamed replies. Unary calls either return or throw an RPCError
 * with the status that arrived. For the streaming copy, a handler pulls replies until next() gives
 * nothing, and a failing status surfaces from inside that loop. The fixture builds agent,
 * connection and client in this order, each one needing the one before it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "ScriptedAgent.h"
#include "Vantrel/SandboxContext/Client.h"
#include "Vantrel/SandboxContext/GRPCClient.h"

namespace {

using namespace Vantrel::SandboxContext;

class ClientStub : public ::testing::Test {
 protected:
  // The agent lets go of held calls first, because the wait for the connection to shut down comes
  // after it and a test may have left a call on hold.
  void TearDown() override {
    agent.release();
    connection->waitForShutdown();
  }

  testsupport::ScriptedAgent agent;
  // Members are initialised in the order of declaration, so the agent above must stay ahead of the
  // connection, and the connection ahead of the client.
  std::shared_ptr<GRPCClient> connection = std::make_shared<GRPCClient>(agent.connect());
  std::shared_ptr<ClientProtocol> client = std::make_shared<Client>(connection);
};

TEST_F(ClientStub, AgentErrorStatusIsThrownAsItArrived) {
  agent.fail("Mkdir", grpc::StatusCode::PERMISSION_DENIED, "read-only file system");
  try {
    client->mkdir(proto::MkdirRequest());
    FAIL() << "the call returned";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::permissionDenied);
    EXPECT_EQ(error.message(), "read-only file system");
    EXPECT_EQ(error.description(), "PERMISSION_DENIED: read-only file system");
  }
}

TEST_F(ClientStub, HandlerFailureIsTheCallsFailure) {
  // The type does not derive from std::exception, so the client has to let it through untouched
  // instead of catching and wrapping it.
  struct HandlerError {};
  EXPECT_THROW(client->sync(ClientRequest<proto::SyncRequest>{}, CallOptions{},
                            [](const UnaryResponse<proto::SyncResponse>&) { throw HandlerError(); }),
               HandlerError);
}

TEST_F(ClientStub, MetadataOnlyWhenTheRequestCarriesIt) {
  client->sync(proto::SyncRequest());
  client->sync(proto::SyncRequest(), {{"x-trace", "1"}});
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].metadata.empty());
  // The expected map is complete, so any entry added on the way would fail the comparison.
  EXPECT_EQ(calls[1].metadata, (std::multimap<std::string, std::string>{{"x-trace", "1"}}));
}

TEST_F(ClientStub, OptionsEndTheCall) {
  // The hold covers both waits below, so each can end only through its own option: first the
  // time-out, then the stop token.
  agent.hold("WaitProcess");
  CallOptions timed;
  timed.timeout = std::chrono::milliseconds(100);
  try {
    client->waitProcess(proto::WaitProcessRequest(), {}, timed);
    FAIL() << "the call returned";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::deadlineExceeded);
  }

  std::stop_source stop;
  CallOptions stoppable;
  stoppable.stop = stop.get_token();
  std::thread stopper([&] {
    // The wait that timed out was the first recorded call. Waiting for two means that the stop is
    // requested only once the second wait has reached the agent, so it ends a call in progress.
    if (agent.waitForCalls(2)) stop.request_stop();
  });
  try {
    client->waitProcess(proto::WaitProcessRequest(), {}, stoppable);
    FAIL() << "the call returned";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::cancelled);
  }
  // The thread uses stop by reference and must be finished before that variable goes out of scope.
  stopper.join();
}

std::vector<std::shared_ptr<const google::protobuf::Message>> numberedCopyReplies(int count) {
  std::vector<std::shared_ptr<const google::protobuf::Message>> replies;
  for (int i = 1; i <= count; ++i) {
    auto reply = std::make_shared<proto::CopyResponse>();
    // Numbering starts at 1 because 0 is the default of the field and would look like a reply that
    // was never filled in.
    reply->set_total_size(static_cast<std::uint64_t>(i));
    replies.push_back(reply);
  }
  return replies;
}

TEST_F(ClientStub, CopyHandlerSeesTheRepliesInOrder) {
  // The count of 0 covers a stream that ends well without a single reply; the handler still runs
  // and sees the end at once.
  for (const int count : {3, 0}) {
    agent.answer("Copy", numberedCopyReplies(count));
    std::vector<std::uint64_t> seen;
    client->copy(proto::CopyRequest(), [&](StreamingResponse<proto::CopyResponse>& responses) {
      while (const auto response = responses.next()) seen.push_back(response->total_size());
      EXPECT_FALSE(responses.next());  // the end stays the end
    });
    std::vector<std::uint64_t> expected;
    for (int i = 1; i <= count; ++i) expected.push_back(static_cast<std::uint64_t>(i));
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(ClientStub, CopyHandlerMayStopReadingEarly) {
  agent.answer("Copy", numberedCopyReplies(50));
  int read = 0;
  client->copy(proto::CopyRequest(), [&](StreamingResponse<proto::CopyResponse>& responses) {
    // One of the 50 replies is read and the handler returns, leaving 49 behind. That has to count
    // as success.
    if (responses.next()) ++read;
  });
  EXPECT_EQ(read, 1);
  client->sync(proto::SyncRequest());  // the connection is still good
}

TEST_F(ClientStub, CopyFailureAfterRepliesIsThrownWhileReading) {
  // The status comes after the two replies, so both must be delivered before the failure is
  // thrown; read is checked after the catch for this reason.
  agent.answer("Copy", numberedCopyReplies(2), grpc::Status(grpc::StatusCode::DATA_LOSS, "cut"));
  int read = 0;
  try {
    client->copy(proto::CopyRequest(), [&](StreamingResponse<proto::CopyResponse>& responses) {
      while (responses.next()) ++read;
    });
    FAIL();
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::dataLoss);
  }
  EXPECT_EQ(read, 2);
}

}  // namespace
