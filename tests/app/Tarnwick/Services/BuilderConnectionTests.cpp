// The way to the builder on a test clock: when the builder is started, how
// often it is dialled again, and when the build gives up waiting. Dials
// reach a real gRPC builder (answering Info) on the other end of a socket
// pair, or fail as a builder container that is not up yet.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "ContainerBuild/Builder.h"
#include "ScriptedBuilder.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Build/BuilderConnection.h"
#include "VantrelExtras/CancellationError.h"

namespace builderconnectiontests {

using BuildService::BuilderConnection;
using namespace std::chrono_literals;
using Duration = BuilderConnection::Duration;

// What one dial finds.
enum class Dial { refused, answering, silent };

// A builder connection whose dials follow a script (the last entry repeats)
// on a clock that only moves when the connection pauses, a dial or the
// builder start takes time.
class ScriptedWay {
 public:
  ScriptedWay(std::vector<Dial> dials, Duration dialTakes = 0s, Duration startTakes = 0s)
      : dials_(std::move(dials)), dialTakes_(dialTakes), startTakes_(startTakes) {}

  BuilderConnection connection() {
    BuilderConnection connection;
    connection.now = [this] { return now_; };
    connection.pause = [this](Duration duration, std::stop_token stop) {
      if (stop.stop_requested()) throw VantrelExtras::CancellationError();
      pauses_.push_back(duration);
      now_ += duration;
    };
    connection.startBuilder = [this] {
      starts_.push_back(now_);
      now_ += startTakes_;
      if (startFailure_) throw std::runtime_error(*startFailure_);
    };
    connection.dial = [this] {
      attempts_.push_back(now_);
      now_ += dialTakes_;
      const Dial next = dials_[std::min(attempts_.size(), dials_.size()) - 1];
      if (next == Dial::refused) throw std::runtime_error("failed to dial port 8088 on container");
      if (next == Dial::answering) {
        builders_.push_back(
            std::make_unique<buildtest::ScriptedBuilder>(std::vector<buildtest::ScriptedBuilder::Step>{}));
        return builders_.back()->takeClientSocket();
      }
      // Connected, but nobody answers: the peer is gone.
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      ::close(pair[1]);
      return VantrelOS::UniqueDescriptor(pair[0]);
    };
    return connection;
  }

  void failStartWith(std::string message) { startFailure_ = std::move(message); }

  std::vector<Duration> attempts_;
  std::vector<Duration> starts_;
  std::vector<Duration> pauses_;
  std::vector<std::string> lines_;
  BuildService::ProgressSink sink() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }

 private:
  std::vector<Dial> dials_;
  Duration dialTakes_;
  Duration startTakes_;
  Duration now_{1000s};  // an arbitrary boot-time reading
  std::optional<std::string> startFailure_;
  std::vector<std::unique_ptr<buildtest::ScriptedBuilder>> builders_;
};

const std::string startingLine = "Starting builder… (pulls the BuildKit image on first use)";

std::vector<Duration> since(const std::vector<Duration>& times, Duration origin) {
  std::vector<Duration> relative;
  for (const auto time : times) relative.push_back(time - origin);
  return relative;
}

CLIError timeoutOf(ScriptedWay& way) {
  try {
    way.connection().connect(way.sink(), {});
  } catch (const CLIError& error) {
    return error;
  }
  ADD_FAILURE() << "the connection did not time out";
  return CLIError("", "");
}

TEST(BuilderConnection, ARunningBuilderIsUsedAtOnceWithoutAProgressLine) {
  ScriptedWay way({Dial::answering});
  const auto builder = way.connection().connect(way.sink(), {});
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(way.attempts_.size(), 1u);
  EXPECT_TRUE(way.starts_.empty());
  EXPECT_TRUE(way.lines_.empty());
}

TEST(BuilderConnection, AnAbsentBuilderIsStartedOnceAndDialledFiveSecondsAfterEachTry) {
  // Refused twice after the start, and a builder that accepts but does not
  // answer counts as not started yet.
  ScriptedWay way({Dial::refused, Dial::refused, Dial::silent, Dial::answering}, 1s, 40s);
  const auto builder = way.connection().connect(way.sink(), {});
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(way.lines_, std::vector<std::string>{startingLine});
  ASSERT_EQ(way.starts_.size(), 1u);
  const Duration origin = way.attempts_[0];
  EXPECT_EQ(way.starts_[0] - origin, 1s);
  // The start ends at 41 s; each later try takes 1 s and is followed by 5 s.
  EXPECT_EQ(since(way.attempts_, origin), (std::vector<Duration>{0s, 46s, 52s, 58s}));
  EXPECT_EQ(way.pauses_, (std::vector<Duration>{5s, 5s, 5s}));
}

TEST(BuilderConnection, ABuilderThatNeverAnswersTimesOutAtTheFirstFailureFrom300Seconds) {
  ScriptedWay way({Dial::refused}, 2s, 10s);
  const CLIError error = timeoutOf(way);
  EXPECT_EQ(error.command, "build");
  EXPECT_EQ(error.message, "timed out waiting for the builder to start");
  EXPECT_EQ(error.exitCode, -1);
  EXPECT_EQ(way.lines_, std::vector<std::string>{startingLine});
  EXPECT_EQ(way.starts_.size(), 1u);
  // 0, 17, 24, ... every 7 s (2 s of dialling, 5 s of pause); the try at
  // 297 s fails at 299 s, the one at 304 s is the first to fail after 300 s.
  const auto attempts = since(way.attempts_, way.attempts_[0]);
  for (std::size_t i = 1; i < attempts.size(); ++i)
    EXPECT_EQ(attempts[i], 17s + 7s * static_cast<int>(i - 1)) << i;
  EXPECT_EQ(attempts.back(), 304s);
  EXPECT_LT(attempts[attempts.size() - 2] + 2s, 300s);
}

TEST(BuilderConnection, AStartLongerThanTheDeadlineIsStillFollowedByOneTry) {
  ScriptedWay answers({Dial::refused, Dial::answering}, 0s, 400s);
  EXPECT_NE(answers.connection().connect(answers.sink(), {}), nullptr);
  EXPECT_EQ(answers.attempts_.size(), 2u);

  ScriptedWay refuses({Dial::refused}, 0s, 400s);
  EXPECT_EQ(timeoutOf(refuses).message, "timed out waiting for the builder to start");
  EXPECT_EQ(since(refuses.attempts_, refuses.attempts_[0]), (std::vector<Duration>{0s, 405s}));
}

TEST(BuilderConnection, AFailedBuilderStartEndsTheConnectionWithItsOwnFailure) {
  ScriptedWay way({Dial::refused});
  way.failStartWith("no builder image");
  try {
    way.connection().connect(way.sink(), {});
    FAIL() << "the connection succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no builder image");
  }
  EXPECT_EQ(way.attempts_.size(), 1u);
}

TEST(BuilderConnection, AStopRequestEndsThePause) {
  ScriptedWay way({Dial::refused});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(way.connection().connect(way.sink(), stop.get_token()), VantrelExtras::CancellationError);

  // The platform's own pause ends at the request, not after 5 s.
  const auto pause = BuilderConnection::platform().pause;
  std::stop_source later;
  std::jthread requester([&later] {
    std::this_thread::sleep_for(100ms);
    later.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(pause(5s, later.get_token()), VantrelExtras::CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace builderconnectiontests
