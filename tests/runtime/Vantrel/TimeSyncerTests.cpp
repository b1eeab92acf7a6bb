// The clock keeper against a real gRPC server of the guest-agent service in
// this process, reached over a socket pair like the vsock connection.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>

#include "RecordingLogSink.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "Vantrel/SandboxContext/SandboxContext.grpc.pb.h"
#include "Vantrel/TimeSyncer.h"

namespace agent = ::com::veduv::vantrel::sandbox::v3;
using namespace std::chrono_literals;

namespace {

// Records the SetTime calls it receives. gRPC calls it on its own threads while the test reads, so
// the mutex guards both the list and the failure switch.
class ClockService : public agent::SandboxContext::Service {
 public:
  grpc::Status SetTime(grpc::ServerContext*, const agent::SetTimeRequest* request,
                       agent::SetTimeResponse*) override {
    std::lock_guard lock(mutex_);
    // Recorded before the status is chosen, so refused calls count as well. The test of failed
    // updates relies on this.
    times_.push_back(*request);
    changed_.notify_all();
    return failing_ ? grpc::Status(grpc::StatusCode::INTERNAL, "clock refused") : grpc::Status::OK;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  agent::SetTimeRequest last() {
    std::lock_guard lock(mutex_);
    // Needs at least one recorded call, since back() on an empty vector is undefined; wait for a
    // count first.
    return times_.back();
  }
  bool waitForCount(std::size_t wanted, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The predicate is also tested before sleeping, so calls that arrived earlier are not missed.
    // The result is false once the limit passes with too few calls.
    return changed_.wait_for(lock, limit, [&] { return times_.size() >= wanted; });
  }
  void setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<agent::SetTimeRequest> times_;
  bool failing_ = false;
};

// A server of the service and agent clients connected to it.
class AgentPeer {
 public:
  AgentPeer() {
    // No listening port is added: connections arrive solely as descriptors handed over in
    // connect().
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
  }
  // The deadline bounds the wait: calls still running after five seconds are cancelled.
  ~AgentPeer() { server_->Shutdown(std::chrono::system_clock::now() + 5s); }

  Vantrel::Revovid connect() {
    // One end goes to the server and the other into the returned client. Calling this again gives
    // another independent connection to the same service.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    // gRPC's event loop needs its end non-blocking.
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server_.get(), ends[1]);
    return Vantrel::Revovid(VantrelOS::FileHandle(ends[0], false));
  }

  // Declared before server_, so it is destroyed after the server that calls into it.
  ClockService service;

 private:
  std::unique_ptr<grpc::Server> server_;
};

TEST(TimeSyncerTest, SendsTheHostsTimeOnceAnIntervalHasPassed) {
  AgentPeer peer;
  Vantrel::TimeSyncer syncer;
  // Taken before start, so the measured time is never shorter than the loop's own. The early count
  // is judged just when less than one interval has surely passed.
  const auto started = std::chrono::steady_clock::now();
  syncer.start(peer.connect(), 1s);
  std::this_thread::sleep_for(200ms);
  const auto early = peer.service.count();
  // A stalled test thread may look only after the interval; then an update is due.
  if (std::chrono::steady_clock::now() - started < 1s) {
    EXPECT_EQ(early, 0u) << "nothing before the first interval";
  }
  // Two updates, not one, show that the loop repeats.
  ASSERT_TRUE(peer.service.waitForCount(2)) << "no updates within 30 seconds";
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const auto sent = peer.service.last();
  // Five seconds of slack allow for the delay between sending and this reading.
  EXPECT_LE(std::abs(sent.sec() - std::int64_t(now.tv_sec)), 5);
  EXPECT_GE(sent.usec(), 0);
  EXPECT_LT(sent.usec(), 1000000);
  syncer.close();
}

TEST(TimeSyncerTest, ASecondStartKeepsTheFirstAgentAndPausesSkipUpdates) {
  AgentPeer first;
  AgentPeer second;
  Vantrel::TimeSyncer syncer;
  syncer.pause();  // holds for the loop started later
  syncer.start(first.connect(), 100ms);
  auto spare = second.connect();
  syncer.start(spare, 50ms);
  // Five intervals of the first loop, long enough for updates to appear if the pause were lost by
  // start.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.service.count(), 0u) << "paused";
  syncer.resume();
  ASSERT_TRUE(first.service.waitForCount(1));
  EXPECT_EQ(second.service.count(), 0u);
  syncer.close();
  // The spare was neither kept nor closed.
  spare.setTime(1, 2);
  // Exactly one call, the test's own: the ignored start sent nothing over this connection, which
  // is still usable.
  EXPECT_EQ(second.service.count(), 1u);
  spare.close();
}

TEST(TimeSyncerTest, CloseEndsTheLoopAndClosesTheAgent) {
  Vantrel::TimeSyncer idle;
  // Closing a syncer that was never started must be harmless.
  EXPECT_NO_THROW(idle.close());

  AgentPeer peer;
  Vantrel::TimeSyncer syncer;
  // The test keeps its own handle, so it can later observe that close() shut the connection it
  // shares with the syncer.
  auto agent = peer.connect();
  syncer.start(agent, 50ms);
  ASSERT_TRUE(peer.service.waitForCount(1));
  syncer.close();
  // Read after close() has returned; four intervals without a further call show that the loop has
  // ended.
  const auto afterClose = peer.service.count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.service.count(), afterClose);
  try {
    agent.setTime(1, 1);
    FAIL() << "the agent still answers after close";
  } catch (const Vantrel::SandboxContext::RPCError& error) {
    EXPECT_EQ(error.code(), Vantrel::SandboxContext::StatusCode::unavailable);
  }
  // Closed and idle again: a new start runs a new loop.
  syncer.start(peer.connect(), 50ms);
  // The service is the same, so its count carries on from the old value. The refused call above
  // never reached it.
  ASSERT_TRUE(peer.service.waitForCount(afterClose + 1));
  syncer.close();
}

TEST(TimeSyncerTest, AFailedUpdateIsLoggedAndTheLoopGoesOn) {
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  auto logger = std::make_shared<spdlog::logger>("timesyncer-test", sink);
  AgentPeer peer;
  // Set before start so that the first update already fails.
  peer.service.setFailing(true);
  Vantrel::TimeSyncer syncer(logger);
  syncer.start(peer.connect(), 50ms);
  // Waiting for the line avoids guessing when the failed call has returned to the loop. The three
  // calls awaited next were refused too, so the loop survives repeated failures.
  sink->waitForLineStartingWith("failed to sync time with guest agent: ");
  ASSERT_TRUE(peer.service.waitForCount(3)) << "the loop stopped after a failure";
  syncer.close();
}

}  // namespace
