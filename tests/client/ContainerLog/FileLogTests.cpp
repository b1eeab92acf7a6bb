/*
 * Tests that log lines reach a file or the system log whole and in the expected shape. Small cases
 * build loggers directly, read the file back and match each line against a regular expression that
 * leaves only the time open. The concurrency cases let many threads or child processes append to
 * one path and then check that every expected line is there exactly once. The bootstrap and
 * system-log cases check which handler is chosen, and what a syslog socket receives from the
 * driver program.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ContainerLog/FileLogHandler.h"
#include "ContainerLog/Logger.h"
#include "ContainerLog/OSLogHandler.h"
#include "ContainerLog/ServiceLogger.h"
#include "TestSupport.h"

using namespace ContainerLog;

namespace {

using testsupport::linesOf;

// The build passes in the path of the driver program, which the tests run as a child process when
// they need a second process or a private /dev.
const std::string driver = LOG_DRIVER_PATH;
// UTC time with milliseconds, such as 2025-01-31T12:34:56.789Z. It is joined in front of patterns
// for regex_match, which must cover the whole line, so a torn or merged line fails.
const std::string stampPattern = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";

// A runtime directory of the test's own, for the process and its children.
struct PrivateRuntimeDirectory {
  // Declared before the variable, whose initializer reads its path; members are destroyed in
  // reverse, so the directory also outlives the variable.
  testsupport::TemporaryDirectory directory;
  testsupport::ScopedEnvironmentVariable variable{"XDG_RUNTIME_DIR", directory.path().string()};
};

// Neither "a" nor "b" exists beforehand, so the handler has to make both directories.
TEST(FileLogHandler, CreatesDirectoriesAndAppends) {
  testsupport::TemporaryDirectory directory;
  const auto path = directory / "a" / "b" / "svc.log";
  {
    // The block ends the first logger, so the second one meets a file that already has content and
    // must add to it.
    Logger logger("svc", std::make_unique<FileLogHandler>("svc", "main", path));
    logger.info("first");
  }
  {
    Logger logger("svc", std::make_unique<FileLogHandler>("svc", "main", path));
    logger.warning("second", Metadata{{"id", "abc"}});
  }
  const auto lines = linesOf(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  // Without metadata the line reads "svc: main first"; with metadata the colon moves behind the
  // bracket, as in "svc main [...]: second".
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stampPattern + " \\[info\\] svc: main first")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(stampPattern + " \\[warning\\] svc main \\[\"id\": abc\\]: second")))
      << lines[1];
}

TEST(FileLogHandler, Failures) {
  testsupport::TemporaryDirectory directory;
  // A regular file standing where the path needs a directory.
  testsupport::writeFile(directory / "plain", "x");
  // Below a regular file no directory can be made: the file-system error.
  EXPECT_THROW(FileLogHandler("svc", "main", directory / "plain" / "logs" / "svc.log"),
               std::filesystem::filesystem_error);
  // A directory cannot be opened for writing.
  std::filesystem::create_directories(directory / "dir.log");
  try {
    // The temporary is built only for its exception; reaching the next line means that the
    // constructor accepted a directory as its log file.
    FileLogHandler("svc", "main", directory / "dir.log");
    ADD_FAILURE() << "expected openFailed";
  } catch (const FileLogHandler::FileLogFailure& failure) {
    EXPECT_EQ(failure.kind(), FileLogHandler::FileLogFailure::Kind::openFailed);
  }
}

// Checks that the file holds exactly the lines "<writer> line <n>" for every
// writer and n, each complete and once.
void expectEveryLineOnce(const std::filesystem::path& path, int writers, int count) {
  // A failed ASSERT returns from this helper only, not from the test that called it.
  const auto lines = linesOf(testsupport::readFile(path));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(writers * count));
  const std::regex shape(stampPattern + " \\[info\\] (w[0-9]+): driver (w[0-9]+ line [0-9]+)");
  std::set<std::string> messages;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    // The second part of the insert result is false for a message already in the set, which shows
    // a line written twice.
    EXPECT_TRUE(messages.insert(match[2]).second) << "twice: " << line;
  }
  for (int w = 0; w < writers; ++w) {
    for (int n = 0; n < count; ++n) {
      const std::string message =
          std::string("w").append(std::to_string(w)).append(" line ").append(std::to_string(n));
      EXPECT_TRUE(messages.count(message)) << message;
    }
  }
}

// Six threads with 400 lines each must leave 2400 lines. Each thread has a handler of its own for
// the shared path, so nothing inside one handler object can put the writes in order.
TEST(FileLogHandler, ConcurrentLoggersNeverOverwriteEachOther) {
  constexpr int writers = 6;
  constexpr int count = 400;
  testsupport::TemporaryDirectory directory;
  const auto path = directory / "shared.log";
  testsupport::writeFile(path, "");
  {
    // The jthreads join when the vector goes out of scope, so the block must end before the file
    // is read.
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      // The writer number is captured by value because the loop changes it while the threads run;
      // the path outlives them and can be a reference.
      threads.emplace_back([&path, w] {
        const std::string label = "w" + std::to_string(w);
        Logger logger(label, std::make_unique<FileLogHandler>(label, "driver", path));
        for (int n = 0; n < count; ++n) logger.info(label + " line " + std::to_string(n));
      });
    }
  }
  expectEveryLineOnce(path, writers, count);
}

// The same check across process borders, where no lock held in memory could help: 4 processes with
// 500 lines give 2000. The file is not made beforehand, so the processes may also compete to
// create it.
TEST(FileLogHandler, ConcurrentProcessesNeverOverwriteEachOther) {
  constexpr int writers = 4;
  constexpr int count = 500;
  testsupport::TemporaryDirectory directory;
  const auto path = directory / "shared.log";
  {
    std::vector<std::jthread> processes;
    for (int w = 0; w < writers; ++w) {
      // Each thread only starts one driver and checks its exit status, which lets the four
      // processes overlap.
      processes.emplace_back([&path, w] {
        const auto result = testsupport::runCommand(
            {driver, "append", path.string(), "w" + std::to_string(w), std::to_string(count)});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
      });
    }
  }
  expectEveryLineOnce(path, writers, count);
}

TEST(ServiceLogger, BootstrapWithAFile) {
  testsupport::TemporaryDirectory directory;
  const auto path = directory / "logs" / "svc.log";
  // The fourth argument asks for debug output: the level becomes debug here and stays info in the
  // fallback test, which passes false.
  Logger logger = ServiceLogger::bootstrap("svc", "main", {{"k", "v"}}, true, path);
  // A dynamic_cast of a pointer gives null for another handler type, so this tells a file handler
  // from the fallback.
  ASSERT_NE(dynamic_cast<FileLogHandler*>(&logger.handler()), nullptr);
  EXPECT_EQ(logger.logLevel(), LogLevel::debug);
  logger.debug("hello");
  logger.trace("below debug: dropped");
  Logger other("other");  // every later logger of the process uses the file too
  other.info("plain");
  const auto lines = linesOf(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(stampPattern + " \\[debug\\] svc main \\[\"k\": v\\]: hello")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stampPattern + " \\[info\\] other: main plain")))
      << lines[1];
}

TEST(ServiceLogger, BootstrapFallsBackToTheSystemLog) {
  // The system log handler also writes the unified log in the runtime directory.
  const PrivateRuntimeDirectory runtime;
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "plain", "x");
  // The parent of the log file is a regular file, so no file handler can be made; bootstrap must
  // still return a usable logger instead of throwing.
  Logger logger = ServiceLogger::bootstrap("svc", "main", {}, false, directory / "plain" / "svc.log");
  EXPECT_NE(dynamic_cast<OSLogHandler*>(&logger.handler()), nullptr);
  EXPECT_EQ(logger.logLevel(), LogLevel::info);
  // Having no path at all leads to the same handler as a path that fails.
  Logger withoutPath = ServiceLogger::bootstrap("svc", "main", {}, false, std::nullopt);
  EXPECT_NE(dynamic_cast<OSLogHandler*>(&withoutPath.handler()), nullptr);
}

// The system-log handler through syslog(3), received on a /dev/log socket in
// a private mount namespace of the driver.
TEST(OSLogHandler, SendsToTheSystemLog) {
  NARVO_REQUIRE_ROOT();
  const PrivateRuntimeDirectory runtime;
  testsupport::TemporaryDirectory directory;
  const auto result = testsupport::runCommand({driver, "syslog", directory.path().string()});
  // The driver exits with 3 when it cannot set up its private /dev or the socket, which says
  // nothing about the handler, so the test is skipped.
  if (result.exitStatus == 3) GTEST_SKIP() << "no private mount namespace here: " << result.standardError;
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const auto lines = linesOf(result.standardOutput);
  // <facility user (8) + priority>, the time, the label as identity with the
  // process id, then the category and the text.
  struct Expected {
    std::string priority;
    std::string identity;
    std::string ending;
  };
  // Facility user counts 8: warning is sent as notice (5) and gives 13, critical (2) gives 10,
  // trace is sent as debug (7) and gives 15, error (3) gives 11 and info (6) gives 14. The
  // driver's "masked" entry must not appear.
  const Expected expected[] = {
      {"<13>", " dev.orvend.test[", "]: driver: x [a=1]"},
      {"<10>", " dev.orvend.test[", "]: driver: y [a=1] [b=2]"},
      {"<15>", " dev.orvend.test[", "]: driver: z [a=1]"},
      {"<11>", " svc[",
       "]: main: unable to initialize FileLogHandler, using OSLogHandler [logPath=" +
           (directory / "blocker" / "logs" / "svc.log").string() + "]"},
      {"<14>", " svc[", "]: main: after fallback"},
  };
  // Stops here on a wrong count, since the loop indexes the expected entries by the number of
  // lines received.
  ASSERT_EQ(lines.size(), std::size(expected)) << result.standardOutput;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The time and the process id differ between runs, so only the fixed parts around them are
    // compared.
    EXPECT_TRUE(lines[i].starts_with(expected[i].priority) &&
                lines[i].find(expected[i].identity) != std::string::npos &&
                lines[i].ends_with(expected[i].ending))
        << lines[i];
  }
}

}  // namespace
