// Health waits against a real container: a passing probe ends the wait, and
// failing probes, probes that do not answer in time and a container that
// stops each end it with their own error.
#include <gtest/gtest.h>

#include "ComposeProjectFixture.h"
#include "Tarnwick/Compose/ComposeError.h"

namespace composehealthtests {

Compose::Healthcheck check(std::vector<std::string> test, bool shellForm = false) {
  Compose::Healthcheck healthcheck;
  healthcheck.test = std::move(test);
  healthcheck.shellForm = shellForm;
  healthcheck.interval = 0.2;
  healthcheck.timeout = 10;
  healthcheck.retries = 2;
  return healthcheck;
}

class ComposeHealth : public composeplatform::ComposeProject {
 protected:
  // The error the wait ends with, and the step lines it sent.
  std::pair<std::optional<Compose::Error>, std::vector<std::string>> waitOn(
      const std::string& container, const Compose::Healthcheck& healthcheck) {
    composeplatform::Recorder recorder;
    std::optional<Compose::Error> error;
    try {
      Compose::waitHealthy("svc", container, healthcheck, recorder.diagnostic());
    } catch (const Compose::Error& thrown) {
      error = thrown;
    }
    return {error, recorder.lines()};
  }
};

TEST_F(ComposeHealth, ProbesEndTheWaitByPassingFailingTimingOutOrTheContainerStopping) {
  ContainerService::runContainer(image_, "probed", {}, {}, {}, {"sh", "-c", "while true; do sleep 1; done"},
                                 false, false);

  auto [passed, passLines] = waitOn("probed", check({"test", "-x", "/bin/sh"}, true));
  EXPECT_FALSE(passed);
  EXPECT_EQ(passLines, std::vector<std::string>{"svc: health probe #1 \u2014 exit 0"});

  auto [failed, failLines] = waitOn("probed", check({"sh", "-c", "exit 4"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->errorDescription(), "service \"svc\" is unhealthy after 2 failed probes");
  EXPECT_EQ(failLines, (std::vector<std::string>{"svc: health probe #1 \u2014 exit 4",
                                                 "svc: health probe #2 \u2014 exit 4"}));

  // Probes that do not answer in time end the wait after three, inside the
  // start period too.
  auto slow = check({"sleep", "30"});
  slow.timeout = 0.3;
  slow.startPeriod = 600;
  auto [abandoned, slowLines] = waitOn("probed", slow);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->failures(), 3);
  EXPECT_EQ(slowLines.back(), "svc: health probe #3 \u2014 timed out (abandoned 3/3)");

  ContainerService::runContainer(image_, "short-lived", {}, {}, {}, {"sleep", "2"}, false, false);
  auto failing = check({"false"});
  failing.startPeriod = 600;
  auto [exited, exitLines] = waitOn("short-lived", failing);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind(), Compose::Error::Case::dependencyExited);
}

}  // namespace composehealthtests
