// Stop, start, restart and pull of a project that is up, and the lookup of
// a service's running container.
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposePull.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

using Compose::StepKind;
using Names = std::vector<std::string>;

// The dependency of two on one fixes the expected orders below: one starts first and two stops
// first.
const char* const project =
    "name: narvo-selftest-life\nservices:\n  one:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"300\"]\n  "
    "two:\n    image: alpine:latest\n    command: [\"sleep\", \"300\"]\n    depends_on: [one]";
const std::string one = "narvo-selftest-life-one";
const std::string two = "narvo-selftest-life-two";

const auto ignoreProgress = [](const StepKind&, bool) {};

// Whether the container runs; none when it is not listed.
std::optional<bool> running(const std::string& name) {
  // Three outcomes matter to the callers: an empty result equals neither true nor false, so a
  // comparison such as running(two) != false also fails the check when the container has
  // disappeared.
  const auto record = findContainer(name);
  if (!record) return std::nullopt;
  return isRunning(*record);
}

std::function<void(const StepKind&, bool)> into(ProgressLog& log) {
  // The callback holds a reference to the log, so the log must outlive the call it is passed to.
  return [&log](const StepKind& step, bool done) { log.append({step, done}); };
}

}  // namespace

void composeLifecycle() {
  const auto cleanup = [] {
    deleteQuietly(one);
    deleteQuietly(two);
  };
  // Runs once now to remove leftovers with the same names, and is armed below, before up creates
  // anything.
  cleanup();
  const auto plan = Compose::parse(project, "ignored", std::nullopt, {});
  Deferred deferred;
  deferred.arm(cleanup);

  Compose::up(plan, {}, {}, {}, ignoreProgress);
  if (Compose::runningContainer(plan, "one") != one) fail("exec resolution wrong");
  // An unknown service and a stopped one are separate errors. This is the first, with the service
  // name in the error; the second is tested once the project has been stopped.
  expectComposeError([&] { Compose::runningContainer(plan, "nope"); }, Compose::Error::Case::noSuchService,
                     [](const auto& error) { return error.name() == "nope"; },
                     "exec with unknown service not rejected");

  // The final false keeps dependencies out of the selection, so the plan holds two alone and
  // stopping it must leave one running.
  const auto scoped = plan.selecting({"two"}, {}, false);
  if (serviceNames(scoped) != Names{"two"}) fail("scoped selection wrong: " + listText(serviceNames(scoped)));
  Compose::stop(scoped, ignoreProgress);
  if (running(one) != true || running(two) != false) fail("scoped stop touched the dependency");
  Compose::start(scoped, {}, ignoreProgress);
  if (running(two) != true) fail("scoped start did not restart the service");

  ProgressLog stopLog;
  Compose::stop(plan, into(stopLog));
  const auto stops = stopLog.contents();
  // Looks for the entries whose done flag is true, so the order compared is that of finished steps
  // and not of announced ones.
  const auto twoStopped = firstPosition(stops, StepKind::service("two"), true);
  const auto oneStopped = firstPosition(stops, StepKind::service("one"), true);
  if (!twoStopped || !oneStopped || *twoStopped > *oneStopped) fail("stop order wrong: " + stepsText(stops));
  // Stopped containers must still be listed, with one before two, even though they were stopped in
  // the opposite order.
  const auto rows = Compose::ps(plan);
  if (rows.size() != 2 || rows[0].service != "one" || rows[1].service != "two" ||
      rows[0].state != "stopped" || rows[1].state != "stopped")
    fail("ps after stop wrong: " + rowsText(rows));
  expectComposeError([&] { Compose::runningContainer(plan, "one"); }, Compose::Error::Case::serviceNotRunning,
                     [](const auto& error) { return error.name() == "one"; },
                     "exec on a stopped service not rejected");
  // Stops a project that is already stopped. There is nothing to compare afterwards; the check
  // passes if the call does not throw.
  Compose::stop(plan, ignoreProgress);

  ProgressLog startLog;
  const auto started = Compose::start(plan, {}, into(startLog));
  const auto starts = startLog.contents();
  const auto oneStarted = firstPosition(starts, StepKind::service("one"), true);
  const auto twoStarted = firstPosition(starts, StepKind::service("two"), true);
  // Starting runs in the opposite direction to stopping, dependency first, and must return no
  // messages while every container still exists.
  if (!started.empty() || !oneStarted || !twoStarted || *oneStarted > *twoStarted)
    fail("start order/warnings wrong: " + stepsText(starts) + " " + listText(started));
  if (running(one) != true || running(two) != true) fail("containers not running after start");

  ProgressLog restartLog;
  const auto restarted = Compose::restart(plan, {}, into(restartLog));
  const auto restarts = restartLog.contents();
  // Each service must report exactly one finished step, so a restart that logged its stop and its
  // start as two finished steps would fail here.
  if (!restarted.empty() || countOf(restarts, StepKind::service("one"), true) != 1 ||
      countOf(restarts, StepKind::service("two"), true) != 1 || running(one) != true || running(two) != true)
    fail("restart did not leave both running: " + stepsText(restarts));

  // Start works on existing containers. With two's container deleted it must return a message that
  // names the service, neither throwing nor failing to keep one running.
  ContainerService::delete_(two, true);
  const auto messages = Compose::start(plan, {}, ignoreProgress);
  if (!anyContains(messages, "two has no container") || running(one) != true)
    fail("missing-container start warning wrong: " + listText(messages));

  // The service one has no dependencies, so the plan holds it alone even though dependencies are
  // included.
  const auto pullPlan = plan.selecting({"one"}, {}, true);
  ProgressLog pullLog;
  OutputLog pullOutput;
  Compose::pull(pullPlan, into(pullLog), [&](const std::string& text) { pullOutput.append(text); });
  const auto output = pullOutput.contents();
  const auto pulls = pullLog.contents();
  // Both channels are checked: the text output must name the image, and the progress log must hold
  // a finished step for the service.
  if (output.find("pull: alpine:latest") == std::string::npos ||
      !firstPosition(pulls, StepKind::service("one"), true))
    fail("pull output wrong: " + quotedText(output) + " " + stepsText(pulls));
}

}  // namespace SelfTest::Checks
