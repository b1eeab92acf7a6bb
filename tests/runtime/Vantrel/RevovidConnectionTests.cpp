/*
 * Checks which descriptors a Revovid client accepts, how its copies and calls share one
 * connection, and how closing ends it. The first tests pass it raw descriptors and watch the far
 * end of a socket pair directly. The RevovidLifecycle tests talk to the fixture's agent, which can
 * hold back the answer to a method to keep a call in flight. The order matters in those: hold the
 * method, start the call on another thread, wait until the agent has seen it, act, then release
 * and join.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "AgentFixture.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace {

using Vantrel::Revovid;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using VantrelOS::UniqueDescriptor;
using vantreltest::AgentFixture;

TEST(RevovidConnection, RefusesWhatIsNotAConnectedStreamSocket) {
  struct Case {
    const char* name;
    // A factory instead of a ready descriptor, so each one is opened only when its case runs and
    // its ownership passes straight into the client.
    std::function<UniqueDescriptor()> make;
  };
  const Case cases[] = {
      {"pipe",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe(fds), 0);
         ::close(fds[1]);
         return UniqueDescriptor(fds[0]);
       }},
      {"file", [] { return UniqueDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC)); }},
      {"unconnected socket",
       [] { return UniqueDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
      {"datagram socket",
       [] {
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
         ::close(fds[1]);
         return UniqueDescriptor(fds[0]);
       }},
      {"closed descriptor", [] { return UniqueDescriptor(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor itself has to throw; no call is made that could find the problem later.
    EXPECT_THROW(Revovid{c.make()}, std::system_error);
  }
}

TEST(RevovidConnection, CloseClosesTheSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueDescriptor peer(fds[1]);
  Revovid revovid{UniqueDescriptor(fds[0])};
  revovid.close();
  // Whatever the client wrote before, the stream ends.
  char buffer[4096];
  // Bytes the client sent earlier may still be queued, so they are read and dropped until read
  // returns 0, the end of the stream. The poll limits each wait to 30 seconds.
  for (;;) {
    pollfd readable{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30000), 1) << "the connection stayed open";
    const auto count = ::read(peer.get(), buffer, sizeof(buffer));
    ASSERT_GE(count, 0);
    if (count == 0) break;
  }
}

TEST(RevovidConnection, LostPeerFailsCallsAndClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The peer is closed only after this, because the constructor refuses a socket that is not
  // connected.
  Revovid revovid{UniqueDescriptor(fds[0])};
  ::close(fds[1]);
  try {
    revovid.sync();
    FAIL() << "a call over a lost connection succeeded";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::unavailable) << error.description();
  }
  // After the connection is lost, close reports the failure too, and a repeated close reports it
  // again instead of passing quietly.
  EXPECT_THROW(revovid.close(), RPCError);
  // Both closes end alike.
  EXPECT_THROW(revovid.close(), RPCError);
}

using RevovidLifecycle = AgentFixture;

TEST_F(RevovidLifecycle, CallsThroughAnyCopyFailOnceOneCopyClosed) {
  Revovid copy = revovid;
  copy.sync();
  revovid.close();
  revovid.close();  // the second close ends like the first
  try {
    copy.sync();
    FAIL() << "a call after close succeeded";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::unavailable);
  }
  // Only the sync made before the close is counted: the failed one was refused without reaching
  // the agent.
  EXPECT_EQ(agent.calls().size(), 1u);
}

TEST_F(RevovidLifecycle, CloseWaitsForTheCallInFlight) {
  agent.hold("Sync");
  // What the call ended with: a close that did not wait for it would have
  // closed the connection under it, and the call would have failed.
  std::promise<std::string> callOutcome;
  std::thread caller([&] {
    try {
      revovid.sync();
      callOutcome.set_value("answered");
    } catch (const std::exception& error) {
      callOutcome.set_value(error.what());
    }
  });
  // Without this wait, close could run before the call had started, and the test would no longer
  // cover a call in flight.
  ASSERT_TRUE(agent.waitForCalls(1));
  auto closing = std::async(std::launch::async, [&] { revovid.close(); });
  // The agent still holds its answer, so close must not be done after 200 milliseconds.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "close returned while a call was in flight";
  agent.release();
  // get also rethrows anything close threw, so a failed close fails the test.
  closing.get();
  caller.join();
  EXPECT_EQ(callOutcome.get_future().get(), "answered") << "close ended the call in flight";
}

TEST_F(RevovidLifecycle, ManyCallsAtOnceShareTheConnection) {
  agent.hold("WaitProcess");
  std::thread waiter([&] { revovid.waitProcess("p", "c", std::nullopt); });
  ASSERT_TRUE(agent.waitForCalls(1));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { revovid.signalProcess("p", "c", 15); });
  // All eight callers are joined while the WaitProcess answer is still held. If calls took turns
  // on the connection, they would wait behind it and this loop would never end.
  for (auto& caller : callers) caller.join();
  // The one held call plus the eight signals.
  EXPECT_EQ(agent.calls().size(), 9u);
  agent.release();
  waiter.join();
}

}  // namespace
