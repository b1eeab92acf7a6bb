/*
 * Pins the exact text that each log handler makes of an event. Most cases call the formatting
 * functions directly with a fixed time, so whole lines can be compared as strings. Two tests go
 * through a logger instead and read what arrived on standard error, which a scoped object points
 * at a file for that time. The rest covers how handler and event metadata merge, which syslog
 * priority a level gets, and that copied loggers do not share state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "ContainerLog/DefaultLogHandler.h"
#include "ContainerLog/FileLogHandler.h"
#include "ContainerLog/LogTimestamp.h"
#include "ContainerLog/Logger.h"
#include "ContainerLog/OSLogHandler.h"
#include "ContainerLog/StderrLogHandler.h"
#include "TestSupport.h"

using namespace ContainerLog;
using Clock = std::chrono::system_clock;

namespace {

// 2025-01-31T12:34:56.789Z
const Clock::time_point pinnedTime{std::chrono::milliseconds(1'738'326'896'789)};

// Leaving the metadata out gives nullopt, which is not the same input as an empty Metadata; the
// tables below try both.
LogEvent event(LogLevel level, std::string message, std::optional<Metadata> metadata = std::nullopt) {
  LogEvent e;
  e.level = level;
  e.message = std::move(message);
  e.metadata = std::move(metadata);
  return e;
}

TEST(LogTimestamp, UtcWithMilliseconds) {
  // The value -1 must round down to the last millisecond of 1969, not toward zero. The value 5
  // checks the padding to three digits, and the last row the leap day of 2000.
  const std::pair<std::int64_t, std::string> cases[] = {
      {1'738'326'896'789, "2025-01-31T12:34:56.789Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {5, "1970-01-01T00:00:00.005Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& [milliseconds, text] : cases) {
    EXPECT_EQ(utcTimestamp(Clock::time_point{std::chrono::milliseconds(milliseconds)}), text);
  }
}

TEST(LogMetadata, TextForms) {
  // Keys come out sorted whatever their order in the source: mode before id is printed as id,
  // mode. Keys are quoted and values are not, and an empty set prints as "[:]".
  const std::pair<Metadata, std::string> cases[] = {
      {{{"id", "abc"}}, "[\"id\": abc]"},
      {{{"mode", "fast"}, {"id", "abc"}}, "[\"id\": abc, \"mode\": fast]"},
      {{{"n", MetadataValue::stringConvertible("42")}}, "[\"n\": 42]"},
      {{{"list", MetadataValue::array({"a", "b"})}}, "[\"list\": [a, b]]"},
      {{{"map", MetadataValue::dictionary({{"k", "v"}})}}, "[\"map\": [\"k\": v]]"},
      {{}, "[:]"},
  };
  for (const auto& [metadata, text] : cases) EXPECT_EQ(metadataDescription(metadata), text);
}

TEST(StderrLogHandler, Lines) {
  struct Case {
    LogEvent event;
    std::string line;
  };
  // In these cases only debug and trace lines start with the time. Empty metadata leaves no trace
  // in the line, so it does not print "[:]".
  const Case cases[] = {
      {event(LogLevel::info, "starting"), "starting\n"},
      {event(LogLevel::warning, "slow", Metadata{{"id", "abc"}}), "slow: [\"id\": abc]\n"},
      {event(LogLevel::error, "empty metadata", Metadata{}), "empty metadata\n"},
      {event(LogLevel::debug, "starting"), "2025-01-31T12:34:56.789Z starting\n"},
      {event(LogLevel::trace, "t", Metadata{{"k", "v"}}), "2025-01-31T12:34:56.789Z t: [\"k\": v]\n"},
      {event(LogLevel::critical, "c"), "c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(StderrLogHandler::line(c.event, pinnedTime), c.line);
}

// Standard error pointed at a file while the object lives.
class CapturedStandardError {
 public:
  // The old descriptor is duplicated in the initializer list, before the body replaces it.
  // Flushing first sends anything still buffered to the old target instead of the file.
  explicit CapturedStandardError(const std::filesystem::path& file) : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    // O_TRUNC makes the file hold only what is written during this capture.
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, STDERR_FILENO);
    ::close(target);
  }
  // Puts the old standard error back and closes the copy, so failure messages printed afterwards
  // are seen again.
  ~CapturedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // Owned copy of the original standard error descriptor, closed by the destructor.
  int saved_;
};

TEST(StderrLogHandler, WritesThroughTheLogger) {
  testsupport::TemporaryDirectory directory;
  const auto file = directory / "stderr";
  {
    // Declared before the logger and so destroyed after it: standard error stays redirected for
    // the logger's whole life. The file is read only once the block has ended.
    CapturedStandardError captured(file);
    Logger logger("test", std::make_unique<StderrLogHandler>());
    // This handler prints the metadata of the event alone; "own" is missing from the expected
    // text.
    logger.setMetadataValue("own", MetadataValue("not written"));
    logger.info("shown");
    logger.debug("below the level: dropped");
    logger.warning("with metadata", Metadata{{"id", "abc"}});
    // Lowering the level lets trace through, and that line is the only one here with a time stamp.
    logger.setLogLevel(LogLevel::trace);
    logger.trace("traced");
  }
  const std::string written = testsupport::readFile(file);
  const std::regex expected(
      "shown\n"
      "with metadata: \\[\"id\": abc\\]\n"
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z traced\n");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

TEST(DefaultLogHandler, WritesLevelLabelMetadataAndMessage) {
  testsupport::TemporaryDirectory directory;
  const auto file = directory / "stderr";
  {
    CapturedStandardError captured(file);
    Logger logger("app", std::make_unique<DefaultLogHandler>("app"));
    // Unlike the standard error handler, this one prints the logger's own metadata. An event's
    // value for the same key replaces it, so the second line shows "event" and not "v".
    logger.setMetadataValue("k", MetadataValue("v"));
    logger.warning("hello");
    logger.debug("below the level: dropped");
    logger.error("bye", Metadata{{"k", "event"}});
  }
  const std::string written = testsupport::readFile(file);
  // This handler's time has whole seconds and a numeric UTC offset such as +01:00, where the other
  // handlers print milliseconds and Z.
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}";
  const std::regex expected(stamp + " warning app : \\[\"k\": v\\] hello\n" + stamp +
                            " error app : \\[\"k\": event\\] bye\n");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

TEST(FileLogHandler, LineShapes) {
  testsupport::TemporaryDirectory directory;
  FileLogHandler handler("svc", "main", directory / "svc.log");
  struct Case {
    Metadata handlerMetadata;
    LogEvent event;
    std::string line;
  };
  const std::string stamp = "2025-01-31T12:34:56.789Z";
  // Event and handler metadata are merged and the event wins: own and event for "id" give "event",
  // while "mode" is kept. If nothing remains after merging, the form without brackets is used,
  // even for an event with an empty Metadata.
  const Case cases[] = {
      {{}, event(LogLevel::info, "service started"), stamp + " [info] svc: main service started\n"},
      {{},
       event(LogLevel::error, "failed", Metadata{{"id", "abc"}}),
       stamp + " [error] svc main [\"id\": abc]: failed\n"},
      {{{"id", "own"}, {"mode", "fast"}},
       event(LogLevel::notice, "m", Metadata{{"id", "event"}}),
       stamp + " [notice] svc main [\"id\": event, \"mode\": fast]: m\n"},
      {{{"mode", "fast"}}, event(LogLevel::trace, "m"), stamp + " [trace] svc main [\"mode\": fast]: m\n"},
      {{}, event(LogLevel::critical, "m", Metadata{}), stamp + " [critical] svc: main m\n"},
  };
  for (const auto& c : cases) {
    // Replaces the whole set, so nothing from one case carries over into the next.
    handler.setMetadata(c.handlerMetadata);
    EXPECT_EQ(handler.line(c.event, pinnedTime), c.line);
  }
}

TEST(OSLogHandler, PrioritiesAndTexts) {
  // The mapping is not one to one: trace joins debug, and warning goes out as LOG_NOTICE, not
  // LOG_WARNING.
  const std::pair<LogLevel, int> priorities[] = {
      {LogLevel::trace, LOG_DEBUG},   {LogLevel::debug, LOG_DEBUG},    {LogLevel::info, LOG_INFO},
      {LogLevel::notice, LOG_NOTICE}, {LogLevel::warning, LOG_NOTICE}, {LogLevel::error, LOG_ERR},
      {LogLevel::critical, LOG_CRIT},
  };
  for (const auto& [level, priority] : priorities) EXPECT_EQ(OSLogHandler::priority(level), priority);

  // One handler is used throughout, so each expectation below depends on the metadata set before
  // it.
  OSLogHandler handler("dev.orvend.test", "main");
  EXPECT_EQ(handler.entry(event(LogLevel::info, "x")).text, "x");
  handler.setMetadataValue("a", MetadataValue("1"));
  EXPECT_EQ(handler.entry(event(LogLevel::info, "x")).text, "x [a=1]");
  EXPECT_EQ(handler.entry(event(LogLevel::info, "x", Metadata{})).text, "x [a=1]");
  // The event's a=2 hides the handler's a=1 for this entry only, and the keys are printed in
  // sorted order.
  EXPECT_EQ(handler.entry(event(LogLevel::info, "x", Metadata{{"mode", "fast"}, {"a", "2"}})).text,
            "x [a=2] [mode=fast]");
  // Setting the whole metadata also drops the earlier "a", which no longer shows.
  handler.setMetadata({{"id", "abc"}, {"mode", "fast"}});
  EXPECT_EQ(handler.entry(event(LogLevel::info, "x")).text, "x [id=abc] [mode=fast]");
  // Setting nullopt removes a key; it does not store an empty value.
  handler.setMetadataValue("id", std::nullopt);
  handler.setMetadataValue("mode", std::nullopt);
  EXPECT_EQ(handler.entry(event(LogLevel::info, "x")).text, "x");
  EXPECT_EQ(handler.metadataValue("id"), std::nullopt);
}

// A copy takes over the label and the current settings, but changing its level or metadata must
// not reach the logger it came from, which stays at info with k=1.
TEST(Logger, CopiesHaveTheirOwnLevelAndMetadata) {
  Logger first("a", std::make_unique<OSLogHandler>("a", "c"));
  first.setMetadataValue("k", MetadataValue("1"));
  Logger second = first;
  second.setLogLevel(LogLevel::debug);
  second.setMetadataValue("k", MetadataValue("2"));
  EXPECT_EQ(first.logLevel(), LogLevel::info);
  EXPECT_EQ(first.metadataValue("k"), MetadataValue("1"));
  EXPECT_EQ(second.metadataValue("k"), MetadataValue("2"));
  EXPECT_EQ(second.label(), "a");
}

}  // namespace
