// ProcessIO inside the test process, for what needs no standard input of its
// own: the pipes each set of flags makes, the end of an attached process,
// the signal state it leaves behind and the drain limit. Interactive input,
// terminals and forwarded signals are watched from outside, on a driver
// program (ProcessIOAttachTests.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "ClientTestSupport.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "VantrelExtras/CancellationError.h"

using namespace ContainerAPIClient;
using namespace clienttests;
using namespace std::chrono_literals;
using testsupport::FakeReply;

namespace {

using ProcessIOTest = APIServerTest;

std::shared_ptr<spdlog::logger> quietLog() {
  return std::make_shared<spdlog::logger>("attach", std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Which of standard input, output and error have a child's end.
std::array<bool, 3> endsGiven(const ProcessIO& io) {
  std::array<bool, 3> given{};
  for (std::size_t index = 0; index < 3; ++index)
    given[index] = io.stdio()[index] && io.stdio()[index]->fileDescriptor() >= 0;
  return given;
}

struct CreateCase {
  bool tty;
  bool detach;
  std::array<bool, 3> ends;
  int trackedStreams;  // 0: no tracker
};

constexpr std::array handledSignals{SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGWINCH};

extern "C" void customHandler(int) {}

// The dispositions of the handled signals and the calling thread's mask.
struct SignalState {
  std::array<sighandler_t, handledSignals.size()> handlers{};
  sigset_t mask{};

  static SignalState current() {
    SignalState state;
    for (std::size_t index = 0; index < handledSignals.size(); ++index) {
      struct sigaction action {};
      ::sigaction(handledSignals[index], nullptr, &action);
      state.handlers[index] = action.sa_handler;
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
    return state;
  }

  bool operator==(const SignalState& other) const {
    if (handlers != other.handlers) return false;
    for (int number = 1; number < NSIG; ++number)
      if (sigismember(&mask, number) != sigismember(&other.mask, number)) return false;
    return true;
  }
};

// Sets a signal's disposition for the length of a test.
class Disposition {
 public:
  Disposition(int number, sighandler_t handler) : number_(number) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(number, &action, &saved_);
  }
  ~Disposition() { ::sigaction(number_, &saved_, nullptr); }

 private:
  int number_;
  struct sigaction saved_ {};
};

TEST(ProcessIO, CreateWithoutInteractiveInputMakesThePipesItsFlagsAsk) {
  const CreateCase cases[] = {
      // A terminal merges standard error into standard output.
      {true, false, {false, true, false}, 1},
      {false, false, {false, true, true}, 2},
      {true, true, {false, false, false}, 0},
      {false, true, {false, false, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tty " << c.tty << ", detach " << c.detach);
    auto io = ProcessIO::create(c.tty, false, c.detach);
    EXPECT_EQ(io.stdio().size(), 3u);
    EXPECT_EQ(endsGiven(io), c.ends);
    EXPECT_FALSE(io.console()) << "no terminal without interactive input";
    EXPECT_EQ(io.ioTracker() ? io.ioTracker()->configuredStreams : 0, c.trackedStreams);
    if (!io.ioTracker()) {
      const auto started = std::chrono::steady_clock::now();
      io.wait();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "nothing to drain";
    }
    io.close();
  }
}

TEST(ProcessIO, CloseAfterStartGivesUpTheHostsHoldsOnce) {
  auto io = ProcessIO::create(false, false, false);
  // Ends never written into a request are the host's own to close.
  io.closeAfterStart();
  EXPECT_EQ(endsGiven(io), (std::array{false, false, false}));
  EXPECT_NO_THROW(io.closeAfterStart()) << "each end is closed exactly once";
  // With no writer left, both output copiers reach their end of file.
  EXPECT_NO_THROW(io.wait());
  io.close();
}

TEST_F(ProcessIOTest, AnAttachedProcessEndsWithItsStatusAndLeavesTheSignalsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const std::function<std::int32_t()>& attach)> check;
  };
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 7).afterProcessEnds());
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply::error("invalidState", "container is stopped"));
  server_.start();

  const Case cases[] = {
      {"the process runs", [](const auto& attach) { EXPECT_EQ(attach(), 7); }},
      {"start fails",
       [](const auto& attach) {
         const auto error = thrownBy([&] { attach(); });
         EXPECT_TRUE(error.isCode(VantrelError::Code::invalidState)) << error.description();
         EXPECT_EQ(error.message, "container is stopped");
       }},
  };
  // A mix of dispositions an application may have set.
  const Disposition terminate(SIGTERM, customHandler);
  const Disposition ignored(SIGUSR2, SIG_IGN);
  const Disposition interrupt(SIGINT, SIG_DFL);
  const auto before = SignalState::current();
  auto log = quietLog();
  ContainerClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = ProcessIO::create(false, false, false);
    c.check([&] {
      auto process = client.bootstrap("c1", io.stdio(), {});
      return io.handleProcess(process, *log);
    });
    io.close();
    EXPECT_TRUE(SignalState::current() == before) << "dispositions or mask changed for good";
    EXPECT_EQ(endsGiven(io), (std::array{false, false, false})) << "the host kept a child's end";
  }

  const auto requests = server_.requests(5);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].route, "containerBootstrap");
  EXPECT_FALSE(requests[0].has("stdin"));
  EXPECT_EQ(requests[0].type("stdout"), "fd");
  EXPECT_EQ(requests[0].type("stderr"), "fd");
  EXPECT_EQ(requests[1].route, "containerStartProcess");
  EXPECT_EQ(requests[2].route, "containerWait");
}

TEST_F(ProcessIOTest, OutputHeldOpenAfterTheProcessEndedRunsIntoTheDrainLimit) {
  server_.answer("containerBootstrap", FakeReply().echoProcess(true));
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  server_.start();
  ContainerClient client;
  auto io = ProcessIO::create(true, false, false);
  auto process = client.bootstrap("c1", io.stdio(), {});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(io.handleProcess(process, *quietLog()), VantrelExtras::CancellationError);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);
  io.close();
  EXPECT_EQ(server_.requests(3).back().route, "containerWait") << "the process itself had ended";
}

}  // namespace
