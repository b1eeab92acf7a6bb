// A bring-up that waits for a healthy and a completed dependency, and
// bring-ups whose dependency never becomes healthy or exits.
#include <future>
#include <stop_token>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"

namespace SelfTest::Checks {

namespace {

using Compose::StepKind;

// The health test of db fails until /ready exists, and nothing in the project creates it, so the
// check decides when db turns healthy. The init service exits with success at once, and web waits
// for both.
const char* const mainProject =
    "name: narvo-selftest-compose\nservices:\n  db:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"300\"]\n "
    "   volumes: [narvo-selftest-composevol:/data]\n    healthcheck: { test: [CMD-SHELL, test -f /ready], "
    "interval: "
    "1s, retries: 20 }\n  init:\n    image: alpine:latest\n    command: [\"true\"]\n  web:\n    image: "
    "alpine:latest\n    command: [\"sleep\", \"300\"]\n    depends_on:\n      db: { condition: "
    "service_healthy }\n "
    "     init: { condition: service_completed_successfully }\nvolumes: { narvo-selftest-composevol: }";

// The test of bad fails every time and is allowed 2 retries a second apart, while its container
// sleeps for 300 seconds. The bring-up therefore meets an unhealthy container that is still
// running, not an exited one.
const char* const unhealthyProject =
    "name: narvo-selftest-composef\nservices:\n  bad:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"300\"]\n "
    "   healthcheck: { test: [CMD, \"false\"], interval: 1s, retries: 2 }\n  waiter:\n    image: "
    "alpine:latest\n    "
    "command: [\"sleep\", \"300\"]\n    depends_on:\n      bad: { condition: service_healthy }";

// Here the container exits after 2 seconds, long before 30 retries at one-second intervals are
// used up, so the exit comes before an unhealthy verdict.
const char* const exitedProject =
    "name: narvo-selftest-composex\nservices:\n  dead:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"2\"]\n "
    "   healthcheck: { test: [CMD, \"false\"], interval: 1s, retries: 30 }\n  waiter:\n    image: "
    "alpine:latest\n    "
    "command: [\"sleep\", \"300\"]\n    depends_on:\n      dead: { condition: service_healthy }";

// Covers the containers of all three projects. The volume goes last, because the db container
// mounts it.
void cleanup() {
  for (const char* name :
       {"narvo-selftest-compose-db", "narvo-selftest-compose-init", "narvo-selftest-compose-web",
        "narvo-selftest-composef-bad", "narvo-selftest-composef-waiter", "narvo-selftest-composex-dead",
        "narvo-selftest-composex-waiter"})
    deleteQuietly(name);
  ignoringErrors([] { ContainerService::deleteVolume("narvo-selftest-composevol"); });
}

Compose::Plan parseFixture(const char* text) {
  return Compose::parse(text, "ignored", std::nullopt, {});
}

void upIgnoringProgress(const Compose::Plan& plan) {
  Compose::up(plan, {}, {}, {}, [](const StepKind&, bool) {});
}

// An error while looking counts as not running yet, so the polling loop tries again instead of
// ending the check.
bool dbRunning() {
  try {
    const auto record = findContainer("narvo-selftest-compose-db");
    return record && isRunning(*record);
  } catch (...) {
    return false;
  }
}

}  // namespace

void composeUpConditions() {
  cleanup();
  const auto plan = parseFixture(mainProject);
  Deferred removal;
  removal.arm(cleanup);
  ProgressLog log;
  std::stop_source cancel;
  // The bring-up blocks until db is healthy, which needs a file that this thread creates, so it
  // must run on a thread of its own. It uses plan, log and cancel by reference or token; they are
  // declared earlier and so outlive the future, whose destructor waits for the thread.
  auto bringUp = std::async(std::launch::async, [&, stop = cancel.get_token()] {
    Compose::up(
        plan, {}, {}, {},
        [&](const StepKind& step, bool done) {
          log.append({step, done});
        },
        stop);
  });
  // On a failure the bring-up is cancelled, and its future waits for its
  // end, before the clean-up removes its containers.
  Deferred cancellation;
  // On success this runs after the bring-up has returned, when the stop request no longer has
  // anything to cancel.
  cancellation.arm([&] { cancel.request_stop(); });

  bool touched = false;
  // With 120 looks and half a second between them, db gets about 60 seconds to start, plus the
  // time the looks take.
  for (int look = 0; look < 120 && !touched; ++look) {
    if (dbRunning()) {
      ContainerService::exec("narvo-selftest-compose-db", {"touch", "/ready"}, std::nullopt, false);
      touched = true;
    } else if (bringUp.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // A bring-up that ended without db running will not start it: its
      // error, if any, tells why.
      bringUp.get();
      // Reached when the bring-up ended without an error. The future is now spent, so the loop
      // must end, and touched is still false, which fails the check below.
      break;
    } else {
      pause(std::chrono::milliseconds(500));
    }
  }
  if (!touched) fail("db never started");
  // Waits for web to be up and rethrows an error of the bring-up. The future is still unspent
  // here, because the loop's own get never leaves touched true.
  bringUp.get();

  const auto web = findContainer("narvo-selftest-compose-web");
  if (!web || !isRunning(*web)) fail("web not running after up");
  const auto items = log.contents();
  const auto dbWait = firstPosition(items, StepKind::waiting("db", "service_healthy"), true);
  const auto initWait =
      firstPosition(items, StepKind::waiting("init", "service_completed_successfully"), true);
  const auto webStep = firstPosition(items, StepKind::service("web"), false);
  // Both waits must have finished before web begins. With the waits done at positions 3 and 5, a
  // web start at 6 passes and one at 4 fails.
  if (!dbWait || !initWait || !webStep || *dbWait > *webStep || *initWait > *webStep)
    fail("waiting steps missing or out of order: " + stepsText(items));

  bool returned = false;
  try {
    upIgnoringProgress(parseFixture(unhealthyProject));
    returned = true;
  } catch (const Compose::Error& error) {
    if (error.kind() != Compose::Error::Case::unhealthy || error.name() != "bad") throw;
  }
  if (returned) fail("unhealthy dependency did not fail up");

  // The flag is still false here, since a bring-up that returned above has already failed the
  // check. Both the kind and the service name must match; any other compose error is passed on.
  try {
    upIgnoringProgress(parseFixture(exitedProject));
    returned = true;
  } catch (const Compose::Error& error) {
    if (error.kind() != Compose::Error::Case::dependencyExited || error.name() != "dead") throw;
  }
  if (returned) fail("exited dependency did not fail up");
}

}  // namespace SelfTest::Checks
