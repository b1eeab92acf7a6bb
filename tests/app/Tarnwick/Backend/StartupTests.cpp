// The process's start-up: the log level from NARVO_LOG_LEVEL and the
// platform install root, kept when the user set one and chosen otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "BackendTesting.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/LoggingConfig.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "TestSupport.h"

using backendtest::answering;
using backendtest::scriptedInstall;
using ContainerLog::LogLevel;
using testsupport::ScopedEnvironmentVariable;

namespace {

// getenv gives null for an unset variable and an empty string for one set to nothing. The optional
// keeps those two apart, which the tests below depend on: one expects "" to survive, another
// expects no variable at all.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

TEST(Startup, LogLevelNamesAreReadInAnyCase) {
  struct Case {
    std::optional<std::string> raw;
    // A name that is not recognized still yields info, so only ok tells it from a real choice of
    // info. "warn" is no short form of "warning", and the blank in " debug" is not trimmed away.
    LogLevel level;
    bool ok;
  } cases[] = {
      {std::nullopt, LogLevel::info, true},   {"", LogLevel::info, true},
      {"WARNING", LogLevel::warning, true},   {"trace", LogLevel::trace, true},
      {"Critical", LogLevel::critical, true}, {"notice", LogLevel::notice, true},
      {"bogus", LogLevel::info, false},       {"warn", LogLevel::info, false},
      {" debug", LogLevel::info, false},
  };
  for (const auto& c : cases) {
    const auto [level, ok] = LoggingConfig::parseLevel(c.raw);
    EXPECT_EQ(level, c.level) << c.raw.value_or("<none>");
    EXPECT_EQ(ok, c.ok) << c.raw.value_or("<none>");
  }
}

TEST(Startup, TheLevelVariableSetsLevelAndWhetherItWasChosen) {
  backendtest::PrivateUser user;
  // With a root already set, bootstrapEnvironment leaves it alone and looks for no install, so the
  // repeated calls below exercise only the log level.
  ScopedEnvironmentVariable keepRoot("CONTAINER_INSTALL_ROOT", "/kept");
  struct Case {
    std::optional<std::string> variable;
    LogLevel level;
    // False for an empty and an unset variable, and also for an unrecognized name: a level that
    // fell back to info does not count as chosen.
    bool explicitlySet;
    std::string printed;
  } cases[] = {
      {"WARNING", LogLevel::warning, true, ""},
      {"", LogLevel::info, false, ""},
      {std::nullopt, LogLevel::info, false, ""},
      {"bogus", LogLevel::info, false, "NARVO_LOG_LEVEL: unrecognized level \"bogus\" \u2014 using info\n"},
  };
  for (const auto& c : cases) {
    ScopedEnvironmentVariable level("NARVO_LOG_LEVEL", c.variable);
    // Made anew for each row, after the variable and before the call, so that the text compared
    // below is what this one bootstrap printed and not a message from the row before.
    testsupport::CapturedStandardStreams streams;
    ContainerBinary::bootstrapEnvironment();
    EXPECT_EQ(LoggingConfig::level, c.level) << c.variable.value_or("<unset>");
    EXPECT_EQ(LoggingConfig::explicitlySet, c.explicitlySet) << c.variable.value_or("<unset>");
    EXPECT_EQ(streams.error(), c.printed);
  }

  // Loggers made afterwards write the facade's stream lines on standard
  // error at the level of their making.
  ScopedEnvironmentVariable level("NARVO_LOG_LEVEL", "error");
  // This has to run before the Logger is made, because a logger takes its level when it is
  // constructed. At error level the warning is dropped and one line remains.
  ContainerBinary::bootstrapEnvironment();
  testsupport::CapturedStandardStreams streams;
  ContainerLog::Logger logger("dev.orvend.narvo");
  logger.warning("dropped");
  logger.error("disk full", ContainerLog::Metadata{{"path", "/x"}});
  EXPECT_EQ(streams.output(), "");
  const auto lines = testsupport::linesOf(streams.error());
  ASSERT_EQ(lines.size(), 1u) << streams.error();
  // Only the tail is compared, since the start of the line is not fixed here. The metadata comes
  // ahead of the source in brackets, and the message is last.
  EXPECT_TRUE(lines[0].ends_with(" error dev.orvend.narvo: path=/x [Tarnwick] disk full")) << lines[0];
}

TEST(Startup, AnInstallRootTheUserSetIsKeptEvenEmpty) {
  backendtest::PrivateUser user;
  const auto install = scriptedInstall(user.home / "install", answering("1.3.1"));
  UserDefaults::setString("containerInstallRoot", install.string());
  // The stored install is usable in both rounds, so it is the variable alone that holds discovery
  // back. An empty value counts as set.
  for (const std::string kept : {"", "/somewhere/else"}) {
    ScopedEnvironmentVariable root("CONTAINER_INSTALL_ROOT", kept);
    // Discovery would run the API server, which would leave this trace.
    scriptedInstall(install, "touch '" + (user.home / "probed").string() + "'; " + answering("1.3.1"));
    ContainerBinary::bootstrapEnvironment();
    // An unset variable would fail the empty round too, because nullopt does not equal an empty
    // string.
    EXPECT_EQ(environment("CONTAINER_INSTALL_ROOT"), kept);
    EXPECT_FALSE(std::filesystem::exists(user.home / "probed"));
  }
}

TEST(Startup, TheChosenInstallBecomesTheInstallRoot) {
  backendtest::PrivateUser user;
  const auto install = scriptedInstall(user.home / "chosen", answering("1.3.1"));
  // The stored choice is what discovery finds. Its path must then appear in the process's own
  // environment, exactly as it was stored.
  UserDefaults::setString("containerInstallRoot", install.string());
  ContainerBinary::bootstrapEnvironment();
  EXPECT_EQ(environment("CONTAINER_INSTALL_ROOT"), install.string());
}

TEST(Startup, OnlyAnIncompatibleInstallSetsNothing) {
  backendtest::PrivateUser user;
  const auto install = scriptedInstall(user.home / "old", answering("0.9.0"));
  UserDefaults::setString("containerInstallRoot", install.string());
  ContainerBinary::bootstrapEnvironment();
  // The install answers, but with version 0.9.0. The variable must stay absent rather than become
  // empty, since an empty one would be kept as the user's setting at the next bootstrap.
  EXPECT_EQ(environment("CONTAINER_INSTALL_ROOT"), std::nullopt);
}

TEST(Startup, NarvoWithoutAModeSaysTheWindowIsNotBuilt) {
  backendtest::PrivateUser user;
  // The child process inherits this variable. Its complaint comes first on standard error, which
  // shows that the level is read before the missing mode ends the program with status 1.
  ScopedEnvironmentVariable level("NARVO_LOG_LEVEL", "loud");
  const auto result = testsupport::runCommand({NARVO_EXECUTABLE});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(
      result.standardError,
      "NARVO_LOG_LEVEL: unrecognized level \"loud\" \u2014 using info\nnarvo: the window is not built yet\n");
}
