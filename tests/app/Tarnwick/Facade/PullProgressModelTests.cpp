/*
 * Drives a PullProgressModel through a scripted pull and checks the log lines, fraction, status
 * line and outcome in its state. A test queues batches of events, starts the model, then releases
 * the pull step by step and waits with waitFor until the state shows the effect. One more release
 * after the last batch lets the pull return or throw, so a pull of n batches takes n + 1 releases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/PullProgressModel.h"

namespace {

using Event = TerminalProgress::ProgressUpdateEvent;
using namespace std::chrono_literals;

// A pull that reports the batches it is given, one by one when the test
// releases them, and then ends as told.
class ScriptedPull {
 public:
  explicit ScriptedPull(std::vector<std::vector<Event>> batches, std::exception_ptr failure = nullptr)
      : batches_(std::move(batches)), failure_(failure) {}

  PullProgressModel::Puller puller() {
    // The callable keeps a pointer to this object, so the ScriptedPull has to outlive the model
    // that runs it. The tests declare the pull first, which makes the model go first at the end of
    // the scope.
    return [this](const std::string&, const PullProgressModel::Progress& progress) {
      for (const auto& batch : batches_) {
        waitForRelease();
        progress(batch);
      }
      // This extra stop lets a test look at the state after the last batch while the pull is still
      // running.
      waitForRelease();
      if (failure_) std::rethrow_exception(failure_);
    };
  }

  // Releases are counted, so one made before the pull reaches its wait isn't lost. With one batch,
  // release(2) lets the pull run through to its end without another call.
  void release(int steps = 1) {
    std::lock_guard guard(lock_);
    released_ += steps;
    changed_.notify_all();
  }

 private:
  void waitForRelease() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return released_ > 0; });
    --released_;
  }

  std::vector<std::vector<Event>> batches_;
  std::exception_ptr failure_;
  std::mutex lock_;
  std::condition_variable changed_;
  int released_ = 0;
};

bool finished(const PullProgressModel::State& state) {
  return state.succeeded.has_value();
}

TEST(PullProgressModelEvents, LinesFractionAndStatusLine) {
  // The second, equal description must add no line, and the sub-description is logged with two
  // spaces in front.
  ScriptedPull pull({{Event::setDescription("Fetching image"), Event::setDescription("Fetching image"),
                      Event::setSubDescription("layer 1"), Event::setTotalSize(1'000'000)},
                     {Event::setTotalItems(3), Event::addItems(1), Event::addSize(250'000)},
                     {Event::addSize(2'000'000)},
                     {Event::setTotalSize(0), Event::addTasks(4), Event::custom("ignored")}});
  PullProgressModel model(pull.puller());
  model.start("alpine");
  EXPECT_TRUE(model.state().isRunning);

  pull.release();
  ASSERT_TRUE(model.waitFor([](const auto& s) { return s.statusLine.has_value(); }, 60s));
  auto state = model.state();
  EXPECT_EQ(state.lines, (std::vector<std::string>{"Fetching image", "  layer 1"}));
  EXPECT_EQ(state.fraction, 0.0);
  EXPECT_EQ(state.statusLine, "0 B / 1 MB");

  pull.release();
  // 250,000 of 1,000,000 is exactly 0.25, so comparing with == works. The item count is read
  // straight after the wait, which relies on a batch showing up in the state as a whole.
  ASSERT_TRUE(model.waitFor([](const auto& s) { return s.fraction == 0.25; }, 60s));
  EXPECT_EQ(model.state().statusLine, "250 KB / 1 MB · 1/3 items");

  pull.release();
  // The sizes add up to 2,250,000 of 1,000,000, which would be 2.25 without the cap.
  ASSERT_TRUE(model.waitFor([](const auto& s) { return s.fraction == 1.0; }, 60s));  // capped

  pull.release();
  // A total size of 0 takes away both the fraction and the byte part of the status line. The item
  // count stays, and tasks and custom events leave no trace in it.
  ASSERT_TRUE(model.waitFor([](const auto& s) { return !s.fraction.has_value(); }, 60s));
  EXPECT_EQ(model.state().statusLine, "1/3 items");

  pull.release();
  ASSERT_TRUE(model.waitFor(finished, 60s));
  state = model.state();
  EXPECT_EQ(state.lines.back(), "\u2713 pull complete");
  EXPECT_EQ(state.fraction, 1.0);
  EXPECT_EQ(state.succeeded, true);
  EXPECT_FALSE(state.isRunning);
}

TEST(PullProgressModelEvents, TheLogKeepsTheNewest500LinesPerBatch) {
  std::vector<Event> first, second;
  // The batches hold 499 and 4 lines, 503 together. Keeping 500 drops "0", "1" and "2", so the
  // front must be "  3".
  for (int i = 0; i < 499; ++i) first.push_back(Event::setSubDescription(std::to_string(i)));
  for (int i = 499; i < 503; ++i) second.push_back(Event::setSubDescription(std::to_string(i)));
  ScriptedPull pull({first, second});
  PullProgressModel model(pull.puller());
  model.start("alpine");
  pull.release(2);
  ASSERT_TRUE(
      model.waitFor([](const auto& s) { return s.lines.size() == 500 && s.lines.back() == "  502"; }, 60s));
  EXPECT_EQ(model.state().lines.front(), "  3");
  // The end is released after the front line was checked, because the closing line changes the
  // log.
  pull.release();
  ASSERT_TRUE(model.waitFor(finished, 60s));
}

TEST(PullProgressModelEvents, ItemsAloneMakeTheStatusLine) {
  ScriptedPull pull({{Event::setTotalItems(3), Event::addItems(1)}});
  PullProgressModel model(pull.puller());
  model.start("alpine");
  pull.release(2);
  ASSERT_TRUE(model.waitFor(finished, 60s));
  EXPECT_EQ(model.state().statusLine, "1/3 items");
  EXPECT_EQ(model.state().fraction, 1.0);  // a success sets it whatever was counted
}

TEST(PullProgressModelOutcome, AFailureBecomesTheLastLine) {
  ScriptedPull pull({{Event::setTotalSize(10), Event::setSize(5)}},
                    std::make_exception_ptr(CLIError("pull nope", "pull nope: notFound: \"no such image\"")));
  PullProgressModel model(pull.puller());
  model.start("nope");
  pull.release(2);
  ASSERT_TRUE(model.waitFor(finished, 60s));
  const auto state = model.state();
  EXPECT_EQ(state.lines.back(), "\u2717 pull nope: notFound: \"no such image\"");
  EXPECT_EQ(state.succeeded, false);
  EXPECT_EQ(state.fraction, 0.5);  // kept from the last count
  EXPECT_EQ(state.statusLine, "5 bytes / 10 bytes");
}

TEST(PullProgressModelOutcome, CancelStopsRunningAtOnceAndTheDescriptionCarriesOver) {
  ScriptedPull first({{Event::setDescription("Fetching")}});
  ScriptedPull second({{Event::setDescription("Fetching"), Event::setDescription("Unpacking")}});
  // The pull blocks until the test releases it, so it runs on another thread than the test, and
  // the flag both read has to be atomic.
  std::atomic<bool> useSecond = false;
  PullProgressModel model([&](const std::string& reference, const PullProgressModel::Progress& progress) {
    (useSecond ? second : first).puller()(reference, progress);
  });
  model.start("a");
  first.release();
  ASSERT_TRUE(model.waitFor([](const auto& s) { return s.lines.size() == 1; }, 60s));
  model.cancel();
  auto state = model.state();
  EXPECT_FALSE(state.isRunning);
  EXPECT_EQ(state.lines, std::vector<std::string>{"Fetching"});
  first.release();  // the cancelled pull still ends and says so
  ASSERT_TRUE(model.waitFor(finished, 60s));
  EXPECT_EQ(model.state().lines.back(), "\u2713 pull complete");

  useSecond = true;
  model.start("b");
  second.release(2);
  ASSERT_TRUE(model.waitFor(finished, 60s));
  // "Fetching" is missing because the model still holds that description from the first pull, so
  // the same text doesn't count as new. The log itself starts empty again.
  EXPECT_EQ(model.state().lines, (std::vector<std::string>{"Unpacking", "\u2713 pull complete"}));
}

}  // namespace
