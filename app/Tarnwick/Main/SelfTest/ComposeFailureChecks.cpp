// A failed bring-up keeps what it started, and a take-down limited to what
// it touched spares the services it reused.
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"

namespace SelfTest::Checks {

namespace {

using Compose::StepKind;

// Service a sleeps for 600 seconds so that it is still running when the check looks, while b names
// an image that cannot be resolved. The project name prefixes the container names, as in
// narvo-selftest-dof-a.
const char* const failingProject =
    "name: narvo-selftest-dof\nservices:\n  a:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"600\"]\n  b:\n "
    "   image: narvo-selftest-nonexistent-tag:does-not-exist";
const char* const reusedProject =
    "name: narvo-selftest-dof2\nservices:\n  a:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"600\"]\n  b:\n "
    "   image: alpine:latest\n    command: [\"sleep\", \"600\"]";
// Services a and b repeat reusedProject exactly, so that the second bring-up can reuse them;
// change both texts together. Only c is new, and it cannot start.
const char* const reusedProjectWithFailure =
    "name: narvo-selftest-dof2\nservices:\n  a:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"600\"]\n  b:\n "
    "   image: alpine:latest\n    command: [\"sleep\", \"600\"]\n  c:\n    image: "
    "narvo-selftest-nonexistent-tag:does-not-exist";

const auto ignoreProgress = [](const StepKind&, bool) {};

Compose::Plan parseFixture(const char* text) {
  return Compose::parse(text, "ignored", std::nullopt, {});
}

// False for a stopped container as well as for one that is not listed.
bool runs(const std::string& name) {
  const auto record = findContainer(name);
  return record && isRunning(*record);
}

// Brings the plan up, which must fail; its error is not the check's.
void upExpectingFailure(const Compose::Plan& plan,
                        const std::function<void(const std::string&)>& onServiceTouched) {
  bool returned = false;
  try {
    Compose::up(plan, {}, onServiceTouched, {}, ignoreProgress);
    returned = true;
  } catch (...) {
  }
  // Checked outside the try block, because the catch-all there would swallow the error that fail
  // throws.
  if (returned) fail("up with an unresolvable image did not fail");
}

}  // namespace

void composeFailureTeardown() {
  const auto cleanup = [] {
    deleteQuietly("narvo-selftest-dof-a");
    deleteQuietly("narvo-selftest-dof-b");
  };
  // Removes leftovers of an earlier run that would collide by name; the same clean-up is armed
  // below for the end of this run.
  cleanup();
  const auto plan = parseFixture(failingProject);
  Deferred deferred;
  deferred.arm(cleanup);
  upExpectingFailure(plan, {});
  if (!runs("narvo-selftest-dof-a")) fail("default (no flag) up should leave a running after b fails");
  // No service set is given, so the take-down covers the whole project, unlike the scoped one in
  // composeFailureSparesReused.
  Compose::down(plan, {}, false, std::nullopt, std::nullopt, {}, ignoreProgress);
  if (!Compose::ps(plan).empty()) fail("teardown after failed up should leave no project containers");
}

void composeFailureSparesReused() {
  const auto cleanup = [] {
    deleteQuietly("narvo-selftest-dof2-a");
    deleteQuietly("narvo-selftest-dof2-b");
  };
  cleanup();
  const auto first = parseFixture(reusedProject);
  const auto second = parseFixture(reusedProjectWithFailure);
  Deferred deferred;
  deferred.arm(cleanup);

  Compose::up(first, {}, {}, {}, ignoreProgress);
  for (const std::string name : {"narvo-selftest-dof2-a", "narvo-selftest-dof2-b"})
    if (!runs(name)) fail(name + " should be running before the second up");
  TouchedServices touched;
  upExpectingFailure(second, [&](const std::string& service) { touched.insert(service); });
  const auto names = touched.contents();
  // The whole set is compared, so a missing c fails just as an extra a or b does. The service is
  // expected to be reported although its start fails.
  if (names != std::set<std::string>{"c"}) {
    std::string got = "[";
    // The text starts as \"[\", so a length above 1 means a name is already there: a and c give
    // [\"a\", \"c\"].
    for (const auto& name : names) got += (got.size() > 1 ? ", \"" : "\"") + name + "\"";
    fail("onServiceTouched should report only [\"c\"], got " + got + "]");
  }
  // Passing the touched names limits the take-down to c; a and b must still be running afterwards.
  Compose::down(second, {}, false, names, std::nullopt, {}, ignoreProgress);
  for (const std::string name : {"narvo-selftest-dof2-a", "narvo-selftest-dof2-b"})
    if (!runs(name)) fail(name + " (reused, untouched by the failed up) should survive a scoped teardown");
  if (findContainer("narvo-selftest-dof2-c")) fail("c should not exist after the failed up");
}

}  // namespace SelfTest::Checks
