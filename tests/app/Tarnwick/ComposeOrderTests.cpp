/*
 * Pins the start order of services and the choice of a subset. topoSort arranges names in levels,
 * a level holding the services whose dependencies are already placed, and refuses cycles and
 * unknown names. Plan::selecting then narrows a parsed plan by service names, profiles and an
 * optional pull of dependencies, keeping the plan's order. It returns a new plan, so one parsed
 * plan can serve many selections.
 */
#include <gtest/gtest.h>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeReader.h"

namespace {

using namespace composetest;
using Compose::Error;
using Compose::Plan;

TEST(ComposeOrder, LevelsInAscendingOrder) {
  // cache, db and init wait for nothing and form the first level, sorted by name; web follows once
  // db and init are placed.
  EXPECT_EQ(Compose::topoSort({"web", "db", "init", "cache"}, {{"web", {"db", "init"}}}),
            (Strings{"cache", "db", "init", "web"}));
  // Byte order: "-" before "." before digits before upper case before "_"
  // before lower case.
  EXPECT_EQ(Compose::topoSort({"b", "_x", "Z", "9", ".a", "-a"}, {}),
            (Strings{"-a", ".a", "9", "Z", "_x", "b"}));
  // Each level holds one service here, so the dependencies reverse the alphabetical order.
  EXPECT_EQ(Compose::topoSort({"c", "b", "a"}, {{"a", {"b"}}, {"b", {"c"}}}), (Strings{"c", "b", "a"}));
}

TEST(ComposeOrder, CyclesAreRefusedByName) {
  EXPECT_EQ(errorOf([] {
              // c is not on the cycle between a and b but waits for a, so it can never be placed
              // and is named too.
              Compose::topoSort({"a", "b", "c"}, {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}});
            }),
            Error::dependencyCycle({"a", "b", "c"}));
  EXPECT_EQ(errorOf([] {
              Compose::topoSort({"a", "b", "c"}, {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}});
            })->errorDescription(),
            "depends_on cycle: a → b → c");
  EXPECT_EQ(errorOf([] {
              // x has no dependencies and can be placed, so it is absent from the error.
              Compose::topoSort({"self", "x"}, {{"self", {"self"}}});
            }),
            Error::dependencyCycle({"self"}));
  // Unknown dependencies are reported before cycles are looked for.
  EXPECT_EQ(errorOf([] {
              // a and b also form a cycle, but the unknown z is what must be reported.
              Compose::topoSort({"a", "b"}, {{"a", {"b"}}, {"b", {"a", "z"}}});
            }),
            Error::unknownDependency("b", "z"));
  // A key of the map counts as known even when it is not among the services.
  EXPECT_EQ(Compose::topoSort({"a"}, {{"a", {"extra"}}, {"extra", {}}}), Strings{"a"});
}

// The selection fixture: web waits for db and init, cache for db, debug
// (profile "debugging") for cache; volumes and networks as the services use
// them, and one of each that nobody uses.
const char* selectionFixture = R"(name: sel
services:
  web:
    image: nginx
    depends_on:
      db: { condition: service_healthy }
      init: { condition: service_completed_successfully }
    volumes: [webdata:/data]
    networks: [front]
  db:
    image: postgres
    healthcheck:
      test: ["CMD", "pg_isready", "-q"]
    volumes: [dbdata:/var/lib/db]
    networks: [back]
  init:
    image: alpine
  cache:
    image: redis
    depends_on: [db]
  debug:
    image: busybox
    profiles: [debugging, extra]
    depends_on: [cache]
volumes: { webdata: , dbdata: , unused: }
networks: { front: , back: , spare: }
)";

TEST(ComposeSelection, NamesProfilesAndDependencies) {
  // The project argument goes unused because the text declares the name sel.
  const Plan plan = Compose::parse(selectionFixture, "ignored", std::nullopt, {});
  // Three levels: db and init, then cache and web, then debug, each sorted by name. Parsing does
  // not filter by profile, so debug is present.
  EXPECT_EQ(serviceNames(plan), (Strings{"db", "init", "cache", "web", "debug"}));

  struct Case {
    Strings services;
    Strings profiles;
    bool dependencies;
    Strings expected;
  };
  // Naming a service is enough to select it, even when its profile is off, as with debug. Without
  // names, services that have no profile are taken plus those with any active one, and "*"
  // activates all. Requested names are a set and not an order: web twice gives web once, and cache
  // with init comes out as init, cache.
  const std::vector<Case> cases = {
      {{"web"}, {}, true, {"db", "init", "web"}},
      {{"web"}, {}, false, {"web"}},
      {{"debug"}, {}, false, {"debug"}},
      {{"debug"}, {}, true, {"db", "cache", "debug"}},
      {{}, {}, true, {"db", "init", "cache", "web"}},
      {{}, {"debugging"}, true, {"db", "init", "cache", "web", "debug"}},
      {{}, {"extra"}, false, {"db", "init", "cache", "web", "debug"}},
      {{}, {"*"}, true, {"db", "init", "cache", "web", "debug"}},
      {{}, {"other"}, true, {"db", "init", "cache", "web"}},
      {{"web", "web"}, {}, false, {"web"}},
      {{"cache", "init"}, {}, false, {"init", "cache"}},
  };
  for (const auto& c : cases) {
    const Plan selected = plan.selecting(c.services, c.profiles, c.dependencies);
    EXPECT_EQ(serviceNames(selected), c.expected)
        << ::testing::PrintToString(c.services) << " " << ::testing::PrintToString(c.profiles);
    // allServices and warnings describe the whole file and are not narrowed.
    EXPECT_EQ(selected.allServices, plan.allServices);
    EXPECT_EQ(selected.warnings, plan.warnings);
    EXPECT_EQ(selected.project, "sel");
  }

  const Plan web = plan.selecting({"web"}, {}, true);
  // web brings db along, so the volumes and networks of both are kept, in sorted order.
  EXPECT_EQ(web.volumes, (Strings{"dbdata", "webdata"}));
  EXPECT_EQ(web.networks, (Strings{"back", "front"}));
  // Even with all services selected, the volume unused and the network spare drop out, as no
  // service refers to them.
  const Plan all = plan.selecting({}, {"*"}, true);
  EXPECT_EQ(all.volumes, (Strings{"dbdata", "webdata"}));
  EXPECT_EQ(all.networks, (Strings{"back", "front"}));

  // A second selection sees only what the first kept.
  EXPECT_EQ(errorOf([&] { web.selecting({"cache"}, {}, true); }), Error::noSuchService("cache"));
}

TEST(ComposeSelection, Refusals) {
  const Plan plan = Compose::parse(selectionFixture, "ignored", std::nullopt, {});
  EXPECT_EQ(errorOf([&] { plan.selecting({"nope"}, {}, true); }), Error::noSuchService("nope"));
  // Two names are unknown; the first in the request is the one reported.
  EXPECT_EQ(errorOf([&] {
              plan.selecting({"web", "nope", "gone"}, {}, true);
            }),
            Error::noSuchService("nope"));

  // a has no profile but depends on g, which sits behind p or q.
  const Plan gated = Compose::parse(
      "services: {a: {image: x, depends_on: [g]}, g: {image: y, profiles: [p, q]}}", "g", std::nullopt, {});
  // Either profile would do, as the two selections below show; the error suggests the first.
  EXPECT_EQ(errorOf([&] { gated.selecting({"a"}, {}, true); }), Error::inactiveProfile("g", "p"));
  EXPECT_EQ(errorOf([&] { gated.selecting({"a"}, {}, true); })->errorDescription(),
            "service \"g\" requires profile \"p\" — activate it with --profile p");
  EXPECT_EQ(serviceNames(gated.selecting({"a"}, {"p"}, true)), (Strings{"g", "a"}));
  EXPECT_EQ(serviceNames(gated.selecting({"a"}, {"q"}, true)), (Strings{"g", "a"}));
  // With dependencies off, g is neither added nor checked, so its inactive profile does not
  // matter.
  EXPECT_EQ(serviceNames(gated.selecting({"a"}, {}, false)), Strings{"a"});
  // Naming g directly takes the place of activating its profile, also when it is reached as a
  // dependency of a.
  EXPECT_EQ(serviceNames(gated.selecting({"a", "g"}, {}, true)), (Strings{"g", "a"}));
}

}  // namespace
