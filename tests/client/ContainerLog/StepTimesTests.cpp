/*
 * Checks the timing lines that a step timer logs at debug level. A handler that collects events in
 * a shared list stands in for real output, and a small parser takes the milliseconds out of each
 * message. The tests then check where each step begins and that nothing is logged at the default
 * level.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ContainerLog/StepTimes.h"

namespace steptimestests {

using namespace ContainerLog;

// Clones share the list through the shared pointer, so the test sees every event even if the
// logger or the timer works on a copy.
class Lines : public LogHandler {
 public:
  explicit Lines(std::shared_ptr<std::vector<LogEvent>> events) : events_(std::move(events)) {}
  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<Lines>(*this); }
  void log(const LogEvent& event) override { events_->push_back(event); }

 private:
  std::shared_ptr<std::vector<LogEvent>> events_;
};

// The milliseconds of a line "<prefix><number> ms"; -1 for any other line.
double millisecondsOf(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(" ms")) return -1;
  // Takes off the prefix and the three characters of " ms": "timing run/create 30.5 ms" has 25
  // characters and the prefix 18, which leaves 4 for "30.5".
  const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - 3);
  // A sign or a letter makes the result -1, so a negative time cannot pass as a number.
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return -1;
  return std::stod(number);
}

TEST(StepTimes, EachMarkTimesTheStepSinceThePreviousOne) {
  auto events = std::make_shared<std::vector<LogEvent>>();
  Logger log("test", std::make_unique<Lines>(events));
  log.setLogLevel(LogLevel::debug);
  StepTimes times(log, "run");
  // Sleeps for at least 30 ms, which belong to "create" alone; if the timer did not restart at
  // each mark, "bootstrap" would show them too.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  times.mark("create");
  times.mark("bootstrap");

  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->at(0).level, LogLevel::debug);
  EXPECT_GE(millisecondsOf(events->at(0).message, "timing run/create "), 30.0);
  // The second step began at the first mark, not at construction.
  const double second = millisecondsOf(events->at(1).message, "timing run/bootstrap ");
  EXPECT_GE(second, 0.0) << events->at(1).message;
  EXPECT_LT(second, 30.0);
}

TEST(StepTimes, SilentAboveDebugLevel) {
  auto events = std::make_shared<std::vector<LogEvent>>();
  Logger log("test", std::make_unique<Lines>(events));
  // The logger keeps its default level, which is above debug, so the mark must leave no event.
  StepTimes times(log, "run");
  times.mark("create");
  EXPECT_TRUE(events->empty());
}

}  // namespace steptimestests
