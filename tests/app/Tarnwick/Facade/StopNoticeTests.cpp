/*
 * Checks the title and body StopNotifier writes for a stopped container, and that a notice reaches
 * the session bus when the setting is on and stays away when it isn't. The text test calls notice
 * directly. The delivery test starts a private bus, points the environment at it and searches the
 * bus log.
 */
#include <gtest/gtest.h>

#include <thread>

#include "PrivateSessionBus.h"
#include "Tarnwick/Backend/StopNotifier.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// No process and an empty process are different inputs: the empty one leaves two spaces in "web:
// was killed", the missing one leaves a single space.
StopReason outOfMemory(std::optional<std::string> process) {
  return StopReason{StopReason::OutOfMemory{std::move(process)}};
}

TEST(StopNoticeTexts, TitleAndBodyPerReason) {
  struct Case {
    std::optional<StopReason> reason;
    std::int64_t limit;
    std::string title, body;
  };
  // A limit of 0 drops the parenthesis. Other limits are shown in decimal megabytes, so 268435456
  // bytes become 268.4 MB.
  const std::vector<Case> cases{
      {std::nullopt, 0, "Container stopped", "web stopped unexpectedly."},
      {StopReason{StopReason::RosettaIncompatible{"29"}}, 0, "Rosetta couldn't run this image",
       "web: this amd64 image needs a newer Rosetta than your macOS provides. Update macOS, or run an arm64 "
       "image."},
      {outOfMemory("node"), 268435456, "Container ran out of memory",
       "web: node was killed for exceeding its memory limit (limit 268.4 MB). Increase memory with Edit & "
       "Recreate."},
      {outOfMemory(""), 0, "Container ran out of memory",
       "web:  was killed for exceeding its memory limit. Increase memory with Edit & Recreate."},
      {outOfMemory(std::nullopt), 0, "Container ran out of memory",
       "web: was killed for exceeding its memory limit. Increase memory with Edit & Recreate."},
  };
  for (const auto& c : cases) {
    const auto notice = StopNotifier::notice("web", c.reason, c.limit);
    EXPECT_EQ(notice.title, c.title);
    EXPECT_EQ(notice.body, c.body);
  }
  // Equal arguments must still give different identifiers, so the 36 characters after the prefix
  // can't depend on the name and reason alone.
  const auto first = StopNotifier::notice("web", std::nullopt, 0).identifier;
  const auto second = StopNotifier::notice("web", std::nullopt, 0).identifier;
  EXPECT_EQ(first.rfind("container-stopped-web-", 0), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), std::string("container-stopped-web-").size() + 36);
}

TEST(StopNoticeDelivery, ANoticeReachesTheSessionBusOnlyWhenSwitchedOn) {
  if (!testsupport::haveProgram("dbus-daemon") || !testsupport::haveProgram("dbus-monitor"))
    GTEST_SKIP() << "dbus-daemon and dbus-monitor are needed";
  testsupport::TemporaryDirectory configuration;
  testsupport::ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", configuration.path().string()};
  facadetest::PrivateSessionBus bus;
  testsupport::ScopedEnvironmentVariable busAddress{"DBUS_SESSION_BUS_ADDRESS", bus.address()};

  // Off until the user turns the notices on.
  StopNotifier::notifyStopped("quiet", outOfMemory("x"), 0);
  UserDefaults::setString("notifyUnexpectedStops", "true");
  StopNotifier::notifyStopped("web", outOfMemory("stress"), 67108864);
  // This text ends the body, so once it is logged the title and the start of the body can be
  // searched for too.
  ASSERT_TRUE(bus.waitForLog("Increase memory with Edit & Recreate")) << bus.log();
  const auto log = bus.log();
  EXPECT_NE(log.find("member=Notify"), std::string::npos);
  EXPECT_NE(log.find("Container ran out of memory"), std::string::npos);
  EXPECT_NE(log.find("web: stress was killed for exceeding its memory limit (limit 67.1 MB)"),
            std::string::npos);
  // The quiet notice was asked for before the other one, so it would be expected in the log by now
  // had it been sent.
  EXPECT_EQ(log.find("quiet"), std::string::npos);
}

}  // namespace
