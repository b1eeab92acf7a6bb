// The compose engine's parser, dependency order, healthchecks, conditions
// and selection, on inline texts.
#include <algorithm>

#include "Tarnwick/Compose/ComposeImport.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

using Compose::DependsCondition;
using Case = Compose::Error::Case;
using Names = std::vector<std::string>;

// web is declared before db but depends on it, so the order in the plan has to differ from the
// order in the text. The ports cover a plain pair, an IPv4 and an IPv6 host address, a udp suffix
// and the map form.
const char* const parsingFixture =
    "name: narvo-selftest\nservices:\n  web:\n    image: nginx:latest\n    ports: [\"8081:80\", "
    "\"127.0.0.1:9090:90/udp\", \"[::1]:7443:443\", {target: 81, published: 8082, host_ip: 10.0.0.5}]\n    "
    "environment: [MODE=x]\n    depends_on: [db]\n    volumes: [data:/var/lib/web, ./local:/mnt/here:ro]\n   "
    " "
    "restart: always\n  db:\n    image: redis:alpine\n    container_name: my-db\n    environment: { A: "
    "\"1\", B: "
    "two }\n    command: redis-server --appendonly yes\n    mem_limit: 128m\n    cpus: 1\nvolumes: { data: }";

// Combines all dependency conditions used below, one unknown condition, two ways to switch a
// healthcheck off, a service behind a profile, and a volume and a network that no service uses.
const char* const profilesFixture =
    "name: sel\nservices:\n  web:\n    image: nginx\n    depends_on:\n      db: { condition: service_healthy "
    "}\n "
    "     init: { condition: service_completed_successfully }\n    volumes: [webdata:/data]\n    networks: "
    "[front]\n  db:\n    image: postgres\n    healthcheck:\n      test: [\"CMD\", \"pg_isready\", \"-q\"]\n  "
    "    "
    "interval: 1m30s\n      timeout: 500ms\n      retries: 5\n      start_period: 10s\n    volumes: "
    "[dbdata:/var/lib/db]\n    networks: [back]\n  init:\n    image: alpine\n    healthcheck: { disable: "
    "true "
    "}\n  cache:\n    image: redis\n    healthcheck: { test: [NONE] }\n    depends_on:\n      db: { "
    "condition: "
    "service_wobbly }\n  debug:\n    image: busybox\n    profiles: [debugging]\n    depends_on: "
    "[cache]\nvolumes: { webdata: , dbdata: , unused: }\nnetworks: { front: , back: , spare: }";

Compose::Plan parse(const std::string& text, const std::string& project,
                    const std::optional<std::string>& baseDir = std::nullopt) {
  return Compose::parse(text, project, baseDir, {});
}

// The probe command of a healthcheck.
Names probeCommand(const Compose::Healthcheck& healthcheck) {
  // The exec form is the argument list itself. The shell form is joined with single spaces and
  // handed to /bin/sh as one argument, so "echo ok" becomes /bin/sh, -c, "echo ok".
  if (!healthcheck.shellForm) return healthcheck.test;
  std::string joined;
  for (std::size_t index = 0; index < healthcheck.test.size(); ++index)
    joined += (index ? " " : "") + healthcheck.test[index];
  return {"/bin/sh", "-c", joined};
}

bool containsAll(const Names& list, const Names& wanted) {
  // Order and extra elements do not matter, but each wanted item must equal a whole element, not
  // just a part of one.
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  });
}

// The healthcheck of the first service of a one-service text.
Compose::Plan healthcheckFixture(const std::string& healthcheck, const std::string& project) {
  // The argument is placed inside the braces of a flow map, so it has to be comma-separated pairs,
  // such as "test: echo ok, retries: 0".
  return parse("services: {a: {image: x, healthcheck: {" + healthcheck + "}}}", project);
}

}  // namespace

void composeParsing() {
  const auto plan = parse(parsingFixture, "ignored", "/base");
  // The name key in the text wins over the project name passed in, which is why the caller passes
  // "ignored".
  if (plan.project != "narvo-selftest") fail("project name wrong: " + plan.project);
  if (serviceNames(plan) != Names{"db", "web"})
    fail("depends_on order wrong: " + listText(serviceNames(plan)));
  // Access by index relies on the order just checked: the dependency comes first.
  const auto& db = plan.services[0];
  const auto& web = plan.services[1];
  // An explicit container_name is used unchanged, without the project in front; otherwise the name
  // is project, dash, service.
  if (db.name != "my-db" || web.name != "narvo-selftest-web")
    fail("names wrong: " + db.name + ", " + web.name);
  if (db.processArgs != Names{"--env", "A=1", "--env", "B=two"})
    fail("env map wrong: " + listText(db.processArgs));
  // The arguments have a fixed order, cpus before memory, although the text gives mem_limit first.
  if (db.resourceArgs != Names{"--cpus", "1", "--memory", "128m"})
    fail("resources wrong: " + listText(db.resourceArgs));
  if (db.commandArgs != Names{"redis-server", "--appendonly", "yes"})
    fail("command split wrong: " + listText(db.commandArgs));
  if (!containsAll(web.managementArgs, {"8081:80", "127.0.0.1:9090:90", "[::1]:7443:443", "10.0.0.5:8082:81",
                                        "type=volume,source=data,target=/var/lib/web",
                                        "type=bind,source=/base/local,target=/mnt/here,readonly"}))
    fail("web management wrong: " + listText(web.managementArgs));
  if (plan.volumes != Names{"data"}) fail("volumes wrong: " + listText(plan.volumes));
  // The restart key and the udp port must each be warned about. Host addresses are carried into
  // the port arguments, so a warning on them would be wrong.
  if (!anyContains(plan.warnings, "restart") || !anyContains(plan.warnings, "only tcp") ||
      anyContains(plan.warnings, "host IP"))
    fail("warnings wrong: " + listText(plan.warnings));

  // a needs b and b needs a, so no start order exists and the parse itself must fail.
  expectComposeError(
      [] { parse("services: {a: {image: x, depends_on: [b]}, b: {image: y, depends_on: [a]}}", "c"); },
      Case::dependencyCycle, [](const auto&) { return true; }, "cycle not rejected");
  expectComposeError([] { parse("services: {\"bad name\": {image: x}}", "n"); }, Case::invalidServiceName,
                     [](const auto& error) { return error.name() == "bad name"; },
                     "invalid service name not rejected");
}

void composeProfiles() {
  const auto plan = parse(profilesFixture, "ignored");
  // The order can be read in waves, by name within each: db and init need nothing, cache and web
  // need those, and debug needs cache.
  if (serviceNames(plan) != Names{"db", "init", "cache", "web", "debug"})
    fail("topo order wrong: " + listText(serviceNames(plan)));
  // These references depend on the positions verified above, so a new service in the fixture means
  // adjusting the indexes too.
  const auto& db = plan.services[0];
  const auto& init = plan.services[1];
  const auto& cache = plan.services[2];
  const auto& web = plan.services[3];
  const auto& debug = plan.services[4];

  if (web.dependsOn !=
      std::map<std::string, DependsCondition>{{"db", DependsCondition::healthy},
                                              {"init", DependsCondition::completedSuccessfully}})
    fail("conditions wrong: " + dependsOnText(web.dependsOn));
  // An unknown condition does not fail the parse. It falls back to started, the weakest
  // requirement, and the warning quotes the unknown word.
  if (cache.dependsOn != std::map<std::string, DependsCondition>{{"db", DependsCondition::started}} ||
      !anyContains(plan.warnings, "service_wobbly"))
    fail("unknown condition not downgraded: " + dependsOnText(cache.dependsOn) + " " +
         listText(plan.warnings));
  const auto& check = db.healthcheck;
  // Durations are held in seconds: 1m30s is 90 and 500ms is 0.5. The leading CMD marks the exec
  // form and is not part of the probe command.
  if (!check || probeCommand(*check) != Names{"pg_isready", "-q"} || check->shellForm ||
      check->interval != 90 || check->timeout != 0.5 || check->retries != 5 || check->startPeriod != 10)
    fail("healthcheck wrong: " + healthcheckText(check));
  // disable: true and test: [NONE] both mean that there is no healthcheck. As this is a deliberate
  // choice in the text, no warning may mention it.
  if (init.healthcheck || cache.healthcheck || anyContains(plan.warnings, "healthcheck"))
    fail("disable/NONE should be nil and silent: " + listText(plan.warnings));
  if (debug.profiles != Names{"debugging"}) fail("profiles wrong: " + listText(debug.profiles));

  {
    // A test given as a string is in shell form. The unreadable interval falls back to 30 with a
    // warning, and the absent keys take their defaults: timeout 30, retries 3, start period 0.
    const auto defaults = healthcheckFixture("test: echo ok, interval: nope", "d");
    const auto& found = defaults.services.at(0).healthcheck;
    if (!found || !found->shellForm || probeCommand(*found) != Names{"/bin/sh", "-c", "echo ok"} ||
        found->interval != 30 || found->timeout != 30 || found->retries != 3 || found->startPeriod != 0 ||
        !anyContains(defaults.warnings, "not a duration"))
      fail("healthcheck defaults wrong: " + healthcheckText(found) + " " + listText(defaults.warnings));
  }
  {
    // Zero counts as not set for these three keys, so they end up at 30, 30 and 3.
    const auto zero = healthcheckFixture("test: echo ok, interval: 0s, timeout: 0s, retries: 0", "z");
    const auto& found = zero.services.at(0).healthcheck;
    if (!found || found->interval != 30 || found->timeout != 30 || found->retries != 3)
      fail("zero healthcheck values not defaulted: " + healthcheckText(found));
  }
  {
    // A number written as a string is still accepted: "7" gives 7 and not the default of 3.
    const auto quotedRetries = healthcheckFixture("test: echo ok, retries: \"7\"", "q");
    const auto& found = quotedRetries.services.at(0).healthcheck;
    if (!found || found->retries != 7) fail("quoted retries wrong: " + healthcheckText(found));
  }
  {
    // A word that is no number keeps the default of 3 and, unlike a zero, is expected to leave a
    // warning.
    const auto badRetries = healthcheckFixture("test: echo ok, retries: seven", "r");
    const auto& found = badRetries.services.at(0).healthcheck;
    if (!found || found->retries != 3 || !anyContains(badRetries.warnings, "not an integer"))
      fail("bad retries not warned: " + listText(badRetries.warnings));
  }

  const auto optional = parse(
      "services: {a: {image: x, depends_on: {b: {condition: service_started, required: false}}}, b: {image: "
      "y}}",
      "o");
  // The optional dependency is parsed without an error, but the user must be told through a
  // warning that names the setting.
  if (!anyContains(optional.warnings, "required: false"))
    fail("required: false not warned: " + listText(optional.warnings));

  // Selecting web with dependencies adds db and init. Volumes and networks shrink to those the
  // three services use, so unused and spare drop out, and the names come sorted.
  const auto webOnly = plan.selecting({"web"}, {}, true);
  if (serviceNames(webOnly) != Names{"db", "init", "web"} || webOnly.volumes != Names{"dbdata", "webdata"} ||
      webOnly.networks != Names{"back", "front"})
    fail("selection wrong: " + listText(serviceNames(webOnly)) + " " + listText(webOnly.volumes) + " " +
         listText(webOnly.networks));
  const auto exact = plan.selecting({"web"}, {}, false);
  // The exact selection holds web alone, yet allServices still lists the whole plan, so code
  // working on a part can know the services outside it.
  if (serviceNames(exact) != Names{"web"} || serviceNames(exact.allServices) != serviceNames(plan))
    fail("exact selection wrong: " + listText(serviceNames(exact)));
  // Naming a service switches on its own profile, so debug is selected although no profile is
  // passed.
  if (serviceNames(plan.selecting({"debug"}, {}, false)) != Names{"debug"})
    fail("exact selection should auto-activate the named service's profile");
  // With no names given, every service without a profile is taken. debug is left out, and the
  // unused volume is dropped here as well.
  const auto enabled = plan.selecting({}, {}, true);
  if (serviceNames(enabled) != Names{"db", "init", "cache", "web"} ||
      std::find(enabled.volumes.begin(), enabled.volumes.end(), "unused") != enabled.volumes.end())
    fail("profile filter wrong: " + listText(serviceNames(enabled)) + " " + listText(enabled.volumes));
  // Five is the full number of services in the fixture, so the profile adds debug to the four
  // selected by default.
  if (plan.selecting({}, {"debugging"}, true).services.size() != 5)
    fail("--profile debugging should enable debug");
  if (plan.selecting({}, {"*"}, true).services.size() != 5) fail("--profile '*' should enable every profile");

  // The import path filters by profile like the default selection, but also has to explain in a
  // warning why debug is absent.
  const auto imported = ComposeImport::parseFiltered(profilesFixture, "ignored", "", {});
  if (serviceNames(imported) != Names{"db", "init", "cache", "web"} ||
      !anyContains(imported.warnings, "requires profile debugging"))
    fail("GUI profile filter wrong: " + listText(serviceNames(imported)) + " " + listText(imported.warnings));

  // Dependencies are followed through several levels: debug needs cache and cache needs db. init
  // and web are not on that path and stay out.
  const auto chain = plan.selecting({"debug"}, {}, true);
  if (serviceNames(chain) != Names{"db", "cache", "debug"})
    fail("auto-activation wrong: " + listText(serviceNames(chain)));

  expectComposeError([&] { plan.selecting({"nope"}, {}, true); }, Case::noSuchService,
                     [](const auto& error) { return error.name() == "nope"; },
                     "unknown service not rejected");
  // The condition waits for a healthcheck that b does not define, so it could never be met. The
  // error names the waiting service first and the dependency second.
  expectComposeError(
      [] {
        parse("services: {a: {image: x, depends_on: {b: {condition: service_healthy}}}, b: {image: y}}", "m");
      },
      Case::missingHealthcheck, [](const auto& error) { return error.name() == "a" && error.other() == "b"; },
      "missing healthcheck not rejected");
  // Naming a does not switch on the profile of its dependency g, in contrast to naming debug
  // itself. The error carries the gated service and the profile it needs.
  const auto gated = parse("services: {a: {image: x, depends_on: [g]}, g: {image: y, profiles: [p]}}", "g");
  expectComposeError([&] { gated.selecting({"a"}, {}, true); }, Case::inactiveProfile,
                     [](const auto& error) { return error.name() == "g" && error.other() == "p"; },
                     "inactive-profile dependency not rejected");
  // The same selection succeeds once p is passed, with the dependency placed ahead of the service
  // that needs it.
  if (serviceNames(gated.selecting({"a"}, {"p"}, true)) != Names{"g", "a"})
    fail("--profile p should unlock the gated dependency");
}

}  // namespace SelfTest::Checks
