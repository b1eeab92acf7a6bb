/*
 * Sends real signals to the test process and checks how an AsyncSignalHandler delivers them. A
 * handler is made for a set of signals, signals() gives a sequence, next() waits for one signal,
 * and cancel() ends the sequences and restores the earlier dispositions. A test takes its sequence
 * before sending, because a signal that arrives while there is none is dropped. Waits for a signal
 * still on its way go through nextWithin; a plain next() serves where the signal is already
 * buffered or the sequence has ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VantrelOS/AsyncSignalHandler.h"

using VantrelOS::AsyncSignalHandler;
using namespace std::chrono_literals;

namespace {

// The next element, giving up (and ending the sequence) after 30 s.
std::optional<std::int32_t> nextWithin(AsyncSignalHandler::Sequence& sequence) {
  // The timer thread asks next() to give up after 30 s. When next() returns earlier, the jthread's
  // destructor requests a stop on its own token, which wakes the timer at once, so a quick signal
  // does not cost the full wait.
  std::stop_source giveUp;
  std::jthread timer([&](std::stop_token finished) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock guard(mutex);
    // The predicate is constantly false, so wait_for returns false on a time-out and on a stop
    // alike. The second condition tells them apart, and only a time-out sets giveUp.
    if (!never.wait_for(guard, finished, 30s, [] { return false; }) && !finished.stop_requested())
      giveUp.request_stop();
  });
  auto value = sequence.next(giveUp.get_token());
  EXPECT_FALSE(giveUp.stop_requested()) << "no signal arrived within 30 s";
  return value;
}

// kill with the process's own id addresses the whole process, so any thread that does not block
// the signal may take it, as with one sent from outside.
void sendToSelf(int signalNumber) {
  ASSERT_EQ(::kill(::getpid(), signalNumber), 0);
}

sighandler_t currentDisposition(int signalNumber) {
  // With a null new action, sigaction only reports the current one and changes nothing.
  struct sigaction action {};
  ::sigaction(signalNumber, nullptr, &action);
  return action.sa_handler;
}

// An empty handler whose address serves as an earlier disposition that is neither SIG_DFL nor
// SIG_IGN.
extern "C" void customHandler(int) {}

}  // namespace

TEST(AsyncSignalHandler, ReceivesASignalSentByAnotherProcess) {
  NARVO_REQUIRE_PROGRAM("kill");
  auto handler = AsyncSignalHandler::create({SIGUSR1});
  auto signals = handler->signals();
  const auto result = testsupport::runCommand({"kill", "-USR1", std::to_string(::getpid())});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(nextWithin(signals), SIGUSR1);
  handler->cancel();
}

TEST(AsyncSignalHandler, EverySequenceSeesEverySignalInOneOrder) {
  auto handler = AsyncSignalHandler::create({SIGUSR1, SIGUSR2});
  auto first = handler->signals();
  auto second = handler->signals();
  for (const int signalNumber : {SIGUSR2, SIGUSR1, SIGUSR2}) {
    // Each signal is awaited before the next is sent. Pending standard signals are not queued, so
    // two SIGUSR2 sent close together could merge into one.
    sendToSelf(signalNumber);
    EXPECT_EQ(nextWithin(first), signalNumber);
  }
  // Nothing has been read from this sequence so far, so all three signals come out of its buffer.
  for (const int signalNumber : {SIGUSR2, SIGUSR1, SIGUSR2}) EXPECT_EQ(nextWithin(second), signalNumber);
  handler->cancel();
  EXPECT_EQ(first.next(), std::nullopt);
  EXPECT_EQ(second.next(), std::nullopt);
}

TEST(AsyncSignalHandler, SignalsBeforeTheFirstSequenceAreDropped) {
  // Watchers of one signal are called in the order they were made, so once
  // the probe has a signal the handler under test has been offered it too.
  auto late = AsyncSignalHandler::create({SIGUSR1});
  auto probe = AsyncSignalHandler::create({SIGUSR1});
  auto probeSignals = probe->signals();
  sendToSelf(SIGUSR1);
  ASSERT_EQ(nextWithin(probeSignals), SIGUSR1);

  auto lateSignals = late->signals();
  sendToSelf(SIGUSR1);
  ASSERT_EQ(nextWithin(probeSignals), SIGUSR1);
  // Cancelling first lets the plain next() calls below return without a time limit: what is
  // buffered is still handed out, then the sequence ends. Had the first signal been kept, the
  // second call would return it instead of nullopt.
  late->cancel();
  EXPECT_EQ(lateSignals.next(), SIGUSR1);
  EXPECT_EQ(lateSignals.next(), std::nullopt) << "the earlier signal must not have been buffered";
  probe->cancel();
}

TEST(AsyncSignalHandler, EndingOneSequenceEndsAllOfThem) {
  struct Case {
    const char* name;
    // Takes the sequence by value, so it is destroyed by the end of the call; in the first case
    // that alone ends it.
    std::function<void(AsyncSignalHandler::Sequence)> end;
  };
  const Case cases[] = {
      {"consumer drops it", [](AsyncSignalHandler::Sequence) {}},
      {"consumer's task is cancelled",
       [](AsyncSignalHandler::Sequence sequence) {
         std::stop_source stop;
         stop.request_stop();
         EXPECT_EQ(sequence.next(stop.get_token()), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    auto handler = AsyncSignalHandler::create({SIGUSR1});
    auto other = handler->signals();
    c.end(handler->signals());
    EXPECT_EQ(other.next(), std::nullopt) << c.name;
    // The sources are gone too: a later sequence never receives anything.
    auto later = handler->signals();
    handler->cancel();
    EXPECT_EQ(later.next(), std::nullopt) << c.name;
  }
}

TEST(AsyncSignalHandler, CatchesWhileWatchingAndRestoresTheDispositionAfterwards) {
  const sighandler_t priors[] = {SIG_IGN, SIG_DFL, customHandler};
  for (const sighandler_t prior : priors) {
    ::signal(SIGUSR2, prior);
    auto handler = AsyncSignalHandler::create({SIGUSR2});
    // Read before signals() is called, which shows that catching starts with create and not with
    // the first sequence.
    const sighandler_t watching = currentDisposition(SIGUSR2);
    EXPECT_NE(watching, SIG_IGN) << "an ignored signal would be discarded";
    EXPECT_NE(watching, SIG_DFL);
    auto signals = handler->signals();
    sendToSelf(SIGUSR2);
    EXPECT_EQ(nextWithin(signals), SIGUSR2);
    handler->cancel();
    // The handler object is still alive here, so it is cancel that must have put the disposition
    // back.
    EXPECT_EQ(currentDisposition(SIGUSR2), prior);
  }
  ::signal(SIGUSR2, SIG_DFL);
}

TEST(AsyncSignalHandler, CancelWithoutSequencesDoesNothingAndTwiceIsHarmless) {
  auto handler = AsyncSignalHandler::create({SIGUSR1});
  handler->cancel();
  auto signals = handler->signals();
  sendToSelf(SIGUSR1);
  EXPECT_EQ(nextWithin(signals), SIGUSR1) << "the sources must still be running";
  handler->cancel();
  handler->cancel();
  EXPECT_EQ(signals.next(), std::nullopt);
}

TEST(AsyncSignalHandler, DestroyingAnUnusedHandlerStopsCatching) {
  ::signal(SIGUSR1, SIG_IGN);
  {
    // cancel does nothing without a sequence, so here the destructor has to restore the
    // disposition.
    auto handler = AsyncSignalHandler::create({SIGUSR1});
    EXPECT_NE(currentDisposition(SIGUSR1), SIG_IGN);
  }
  EXPECT_EQ(currentDisposition(SIGUSR1), SIG_IGN);
  ::signal(SIGUSR1, SIG_DFL);
}

TEST(AsyncSignalHandler, CatchAllLeavesChildAndFaultSignalsAlone) {
  // SIGKILL and SIGSTOP cannot be caught at all. Returning from the handler of a real fault runs
  // the same instruction again, so such signals cannot usefully become queued events.
  const int untouched[] = {SIGCHLD, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGKILL, SIGSTOP};
  const int caught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGTSTP, SIGWINCH};
  std::vector<sighandler_t> untouchedBefore, caughtBefore;
  // The process may have been started with some signals ignored, so the later comparison uses the
  // dispositions found here and not SIG_DFL.
  for (const int signalNumber : untouched) untouchedBefore.push_back(currentDisposition(signalNumber));
  for (const int signalNumber : caught) caughtBefore.push_back(currentDisposition(signalNumber));

  auto handler = AsyncSignalHandler::catchAll();
  for (std::size_t i = 0; i < std::size(untouched); ++i)
    EXPECT_EQ(currentDisposition(untouched[i]), untouchedBefore[i]) << strsignal(untouched[i]);
  for (const int signalNumber : caught) {
    EXPECT_NE(currentDisposition(signalNumber), SIG_DFL) << strsignal(signalNumber);
    EXPECT_NE(currentDisposition(signalNumber), SIG_IGN) << strsignal(signalNumber);
  }

  auto signals = handler->signals();
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    sendToSelf(signalNumber);
    EXPECT_EQ(nextWithin(signals), signalNumber) << strsignal(signalNumber);
  }
  handler->cancel();
  for (std::size_t i = 0; i < std::size(caught); ++i)
    EXPECT_EQ(currentDisposition(caught[i]), caughtBefore[i]) << strsignal(caught[i]);
}
