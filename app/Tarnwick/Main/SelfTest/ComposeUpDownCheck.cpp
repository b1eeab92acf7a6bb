// The project listing and its scoped, full and volume-removing take-downs.
#include <algorithm>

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
using Names = std::vector<std::string>;

const char* const project =
    "name: narvo-selftest-updown\nservices:\n  one:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"300\"]\n "
    "   volumes: [narvo-selftest-updown-vol:/data]\n    networks: [narvo-selftest-updown-net]\n  two:\n    "
    "image: "
    "alpine:latest\n    command: [\"sleep\", \"300\"]\n    depends_on: [one]\nvolumes: { "
    "narvo-selftest-updown-vol: "
    "}\nnetworks: { narvo-selftest-updown-net: }";
// Both names must match the project text exactly, since the lookups and the clean-up use them
// without a project prefix.
const std::string network = "narvo-selftest-updown-net";
const std::string volume = "narvo-selftest-updown-vol";

// The containers go first, because one of them uses the network and the volume. Each later
// deletion ignores its own errors, so a missing network does not keep the volume from being
// removed.
void cleanup() {
  deleteQuietly("narvo-selftest-updown-one");
  deleteQuietly("narvo-selftest-updown-two");
  ignoringErrors([] { ContainerService::deleteNetwork(network); });
  ignoringErrors([] { ContainerService::deleteVolume(volume); });
}

bool haveNetwork() {
  const auto networks = ContainerService::listNetworks();
  return std::any_of(networks.begin(), networks.end(),
                     [](const auto& record) { return record.name == network; });
}

bool haveVolume() {
  const auto volumes = ContainerService::listVolumes();
  return std::any_of(volumes.begin(), volumes.end(),
                     [](const auto& record) { return record.name == volume; });
}

const auto ignoreProgress = [](const StepKind&, bool) {};

// An empty service list means the whole project. The returned texts are the warnings, which the
// checks expect to be empty.
std::vector<std::string> down(const Compose::Plan& plan, const Names& services, bool removeVolumes) {
  return Compose::down(plan, services, removeVolumes, std::nullopt, std::nullopt, {}, ignoreProgress);
}

}  // namespace

// Takes the project down three ways, with a fresh bring-up before each full one: service two
// alone, then everything but the volume, then the volume as well. The order matters, since each
// step relies on what the one before left behind.
void composeUpPsDown() {
  cleanup();
  const auto plan = Compose::parse(project, "ignored", std::nullopt, {});
  Deferred deferred;
  deferred.arm(cleanup);
  const auto up = [&] { Compose::up(plan, {}, {}, {}, ignoreProgress); };

  up();
  const auto rows = Compose::ps(plan);
  Names services;
  Names containers;
  for (const auto& row : rows) {
    services.push_back(row.service);
    containers.push_back(row.container);
  }
  // The lists are compared in order, so the listing must give one before two. This comparison also
  // rules out an empty listing, for which the test of the states alone would hold.
  if (services != Names{"one", "two"} ||
      containers != Names{"narvo-selftest-updown-one", "narvo-selftest-updown-two"} ||
      !std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.state == "running"; }))
    fail("ps after up wrong: " + rowsText(rows));

  // Only two may go: the container of one, the network and the volume must all survive, as the
  // next tests confirm.
  if (!down(plan, {"two"}, false).empty()) fail("scoped down removed too much");
  const auto left = Compose::ps(plan);
  if (left.size() != 1 || left.front().service != "one") fail("scoped down removed too much");
  if (!haveNetwork()) fail("scoped down removed too much");
  if (!haveVolume()) fail("scoped down removed too much");

  expectComposeError([&] { down(plan, {"nope"}, false); }, Compose::Error::Case::noSuchService,
                     [](const auto& error) { return error.name() == "nope"; },
                     "down with unknown service not rejected");

  // Brings two back, so that the full take-down has both services to remove and their order can be
  // seen.
  up();
  ProgressLog log;
  Compose::down(plan, {}, false, std::nullopt, std::nullopt, {}, [&](const StepKind& step, bool done) {
    log.append({step, done});
  });
  const auto items = log.contents();
  const auto two = firstPosition(items, StepKind::service("two"), true);
  const auto one = firstPosition(items, StepKind::service("one"), true);
  // The dependent service has to be gone before the one it depends on, the reverse of the
  // bring-up. With two finished at position 1 and one at 3 this passes; swapped, it fails.
  if (!two || !one || *two > *one) fail("down order wrong: " + stepsText(items));
  if (!Compose::ps(plan).empty() || haveNetwork() || !haveVolume())
    fail("full down should remove containers + network, keep the volume");
  if (!down(plan, {}, false).empty()) fail("second down should be a warning-free no-op");

  // The network is made again and the kept volume is still there, so the only difference from the
  // earlier full take-down is the volume flag.
  up();
  down(plan, {}, true);
  if (!Compose::ps(plan).empty() || haveNetwork() || haveVolume())
    fail("down -v should remove the declared volume too");
}

}  // namespace SelfTest::Checks
