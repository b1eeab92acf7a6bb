// A second bring-up reuses running containers, recreates stopped ones and
// refuses containers the project did not make.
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

// Both containers sleep for 300 seconds, so as long as the check takes less than that, one found
// stopped was stopped by the check itself. The dependency makes b come after a in a bring-up.
const char* const project =
    "name: narvo-selftest-idem\nservices:\n  a:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"300\"]\n  b:\n "
    "   image: alpine:latest\n    command: [\"sleep\", \"300\"]\n    depends_on: [a]";
// These must stay the project name in the text above, a hyphen and the service name, because the
// check finds the engine's containers by them.
const std::string containerA = "narvo-selftest-idem-a";
const std::string containerB = "narvo-selftest-idem-b";

void cleanup() {
  deleteQuietly(containerA);
  deleteQuietly(containerB);
}

Tarnwick::ContainerRecord record(const std::string& name) {
  auto found = findContainer(name);
  if (!found) fail(name + " missing");
  return std::move(*found);
}

// A recreated container keeps its name, so the creation date is what tells it from the old one.
// The result refers into the record, which must outlive it. Two absent dates compare equal, which
// would pass as reuse and fail the recreate step.
const std::optional<std::string>& created(const Tarnwick::ContainerRecord& record) {
  return record.configuration.creationDate;
}

void up(const Compose::Plan& plan) {
  Compose::up(plan, {}, {}, {}, [](const StepKind&, bool) {});
}

// The name a foreign-container refusal gives; fails the check when the
// bring-up returns, and passes any other error on unchanged.
std::string foreignRefusal(const Compose::Plan& plan, const std::string& notRefused) {
  try {
    up(plan);
  } catch (const Compose::Error& error) {
    if (error.kind() != Compose::Error::Case::foreignContainer) throw;
    return error.name();
  }
  // Reached only when the bring-up returned. It stands outside the try block, so the handler above
  // cannot catch its error.
  fail(notRefused);
}

}  // namespace

void composeRecreateReuse() {
  cleanup();
  const auto plan = Compose::parse(project, "ignored", std::nullopt, {});
  Deferred deferred;
  deferred.arm(cleanup);

  up(plan);
  const auto a1 = record(containerA);
  const auto b1 = record(containerB);
  if (!isRunning(a1) || !isRunning(b1)) fail("fixture not running after first up");

  ProgressLog log;
  Compose::up(plan, {}, {}, {}, [&](const StepKind& step, bool done) { log.append({step, done}); });
  const auto a2 = record(containerA);
  const auto b2 = record(containerB);
  if (!isRunning(a2) || !isRunning(b2) || created(a2) != created(a1) || created(b2) != created(b1))
    fail("second up did not reuse the running containers");
  const auto items = log.contents();
  // A reused service must still report a finished step. A record at position 0 counts as found,
  // since the test is whether the optional holds a value.
  if (!firstPosition(items, StepKind::service("a"), true) ||
      !firstPosition(items, StepKind::service("b"), true))
    fail("reusing up missing service steps: " + stepsText(items));

  // Only b is stopped, so the next bring-up meets one running and one stopped container and has to
  // treat them differently.
  ContainerService::stop(containerB, 5, std::nullopt);
  pause(std::chrono::seconds(1));
  up(plan);
  const auto a3 = record(containerA);
  const auto b3 = record(containerB);
  if (!isRunning(a3) || created(a3) != created(a1)) fail("running service was not left untouched");
  if (!isRunning(b3) || created(b3) == created(b1)) fail("stopped service was not recreated");

  // The project's own containers go first, so that a container made outside the project can take
  // the name the project wants for a.
  cleanup();
  probeRun(containerA, {}, {}, {"sleep", "300"});
  ContainerService::stop(containerA, 5, std::nullopt);
  const auto f1 = record(containerA);
  if (const auto named = foreignRefusal(plan, "up did not refuse a foreign stopped container");
      named != containerA)
    fail("foreign refusal named wrong container: " + named);
  const auto f2 = record(containerA);
  if (isRunning(f2) || created(f2) != created(f1)) fail("foreign container was touched by refused up");
  // The same foreign container is now running, which must not make it pass for a reusable one.
  // Only the refusal matters here, so the returned name is dropped.
  ContainerService::start(containerA, false);
  foreignRefusal(plan, "up did not refuse a foreign running container");
}

}  // namespace SelfTest::Checks
