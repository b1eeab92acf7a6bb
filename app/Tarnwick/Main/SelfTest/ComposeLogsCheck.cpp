// A project's logs without following: prefixes padded to the widest
// container name, narrowed to named services, tails and skipped backlogs.
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

// The service names differ in length so that padding shows. The first service prints two lines,
// which lets a tail of one tell them apart, and the sleeps keep both containers up after printing.
const char* const project =
    "name: narvo-selftest-logs\nservices:\n  a:\n    image: alpine:latest\n    command: [\"/bin/sh\", "
    "\"-c\", \"echo "
    "narvo-logs-alpha1; echo narvo-logs-alpha2; sleep 300\"]\n  longer:\n    image: alpine:latest\n    "
    "command: "
    "[\"/bin/sh\", \"-c\", \"echo narvo-logs-beta; sleep 300\"]";

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace

void composeLogs() {
  const auto cleanup = [] {
    deleteQuietly("narvo-selftest-logs-a");
    deleteQuietly("narvo-selftest-logs-longer");
  };
  cleanup();
  const auto plan = Compose::parse(project, "ignored", std::nullopt, {});
  Deferred deferred;
  deferred.arm(cleanup);
  const auto capture = [&](const std::vector<std::string>& services, std::optional<int> tail,
                           const std::set<std::string>& skip) {
    // Each call gets a fresh log, so results do not mix. An empty service list means the whole
    // project, no tail means the full backlog, and the false argument turns following off so that
    // the call returns.
    OutputLog log;
    Compose::logs(plan, services, tail, skip, false, [&](const std::string& text) { log.append(text); });
    return log.contents();
  };

  Compose::up(plan, {}, {}, {}, [](const Compose::StepKind&, bool) {});
  std::string full;
  // Output can arrive after up has returned, so this polls up to 60 times with 500 ms pauses,
  // about 30 seconds. alpha2 is printed after alpha1, so waiting for it covers both. If the time
  // runs out, the checks below fail with the last text.
  for (int attempt = 0; attempt < 60; ++attempt) {
    full = capture({}, std::nullopt, {});
    if (has(full, "narvo-logs-alpha2") && has(full, "narvo-logs-beta")) break;
    pause(std::chrono::milliseconds(500));
  }
  // The container names end in a and longer, 1 and 6 characters, so the shorter one needs 5 spaces
  // to reach the common width.
  const std::string filler(5, ' ');
  if (!has(full, "narvo-selftest-logs-a" + filler + "  | narvo-logs-alpha1") ||
      !has(full, "narvo-selftest-logs-a" + filler + "  | narvo-logs-alpha2") ||
      !has(full, "narvo-selftest-logs-longer  | narvo-logs-beta"))
    fail("prefixed log lines missing: " + quotedText(full));

  const auto narrowed = capture({"a"}, 1, {});
  // The prefix has no filler here: the width comes from the selected services alone, and a is the
  // widest of them. A tail of 1 leaves alpha2 and drops alpha1.
  if (!has(narrowed, "narvo-selftest-logs-a  | narvo-logs-alpha2") || has(narrowed, "narvo-logs-alpha1") ||
      has(narrowed, "narvo-logs-beta"))
    fail("tail/scope wrong: " + quotedText(narrowed));
  // Skipping the backlog of a must remove both of its lines while the other service, still part of
  // the call, keeps its own.
  const auto skipped = capture({}, std::nullopt, {"a"});
  if (has(skipped, "narvo-logs-alpha1") || has(skipped, "narvo-logs-alpha2") ||
      !has(skipped, "narvo-logs-beta"))
    fail("skipBacklogFor wrong: " + quotedText(skipped));
  // The misspelt service must raise an error that carries its name, and not simply yield an empty
  // log.
  expectComposeError([&] { capture({"nope"}, std::nullopt, {}); }, Compose::Error::Case::noSuchService,
                     [](const auto& error) { return error.name() == "nope"; },
                     "logs with unknown service not rejected");
}

}  // namespace SelfTest::Checks
