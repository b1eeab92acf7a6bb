/*
 * Checks the value side of compose planning on objects built in memory: how a ServicePlan renders
 * as a command line, how its argument lists are read back, and the exact wording of errors and
 * step labels. The plan tests start from planNamed and then set single fields or argument groups
 * by hand, so each expectation depends on little else. The remaining tests call factories on Error
 * and StepKind or parse a raw condition. No test shares state with another, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposePlan.h"

namespace {

using Compose::DependsCondition;
using Compose::Error;
using Compose::ServicePlan;
using Compose::StepKind;

// Fields other than the three given keep their defaults, so two calls with the same arguments must
// yield equal plans; the hashing test relies on that.
ServicePlan planNamed(std::string service, std::string name, std::string image) {
  ServicePlan plan;
  plan.service = std::move(service);
  plan.name = std::move(name);
  plan.image = std::move(image);
  return plan;
}

TEST(ComposePlan, PreviewQuotesOnlyWhatTheShellWouldChange) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // Plain words pass through untouched, while a space, a dollar sign, a quote or a non-ASCII
  // letter gets the whole word wrapped in single quotes. A single quote can't be escaped inside
  // such quotes, so it closes them, adds \' and reopens: it's becomes 'it'\''s'. The empty word
  // becomes '' because it would otherwise vanish as an argument.
  const std::vector<Case> cases = {
      {"it's", "'it'\\''s'"}, {"echo hi", "'echo hi'"}, {"a=b,c:d/e+f", "a=b,c:d/e+f"}, {"", "''"},
      {"@x_y.z", "@x_y.z"},   {"$HOME", "'$HOME'"},     {"naïve", "'naïve'"},           {"a\"b", "'a\"b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compose::shellQuoted(c.word), c.quoted) << c.word;
}

TEST(ComposePlan, PreviewOrdersTheGroupsAroundTheImage) {
  // Empty groups must add nothing, not even an extra space.
  auto bare = planNamed("web", "demo-web", "nginx");
  EXPECT_EQ(bare.cliPreview(), "container run --detach --name demo-web nginx");

  // An entrypoint takes just one program before the image; its remaining words travel as command
  // arguments after it, hence -c behind x.
  auto entry = planNamed("l", "entry-l", "x");
  entry.managementArgs = {"--entrypoint", "/bin/sh", "--label", "com.narvo.compose.project=entry"};
  entry.commandArgs = {"-c", "echo hi", "more"};
  EXPECT_EQ(entry.cliPreview(),
            "container run --detach --name entry-l --entrypoint /bin/sh --label "
            "com.narvo.compose.project=entry x -c 'echo hi' more");

  // With one entry in every group the full order shows: management, resource, process, image,
  // command. Quoting works per element, so A=b c stays one argument.
  auto all = planNamed("s", "p-s", "img");
  all.managementArgs = {"--publish", "80:80"};
  all.resourceArgs = {"--cpus", "1"};
  all.processArgs = {"--env", "A=b c"};
  all.commandArgs = {""};
  EXPECT_EQ(all.cliPreview(),
            "container run --detach --name p-s --publish 80:80 --cpus 1 --env 'A=b c' img ''");
}

TEST(ComposePlan, PairedLooksAtEveryElementAsAFlag) {
  auto plan = planNamed("s", "n", "i");
  // The last flag has nothing after it and is dropped rather than read past the end.
  plan.managementArgs = {"--network", "a", "--network"};
  EXPECT_EQ(plan.paired("--network"), std::vector<std::string>{"a"});
  // An element taken as a value is still examined as a flag itself: index 0 yields the second
  // "--network", index 1 yields "b".
  plan.managementArgs = {"--network", "--network", "b"};
  EXPECT_EQ(plan.paired("--network"), (std::vector<std::string>{"--network", "b"}));
}

TEST(ComposePlan, VolumeRefsAreTheSourcesOfVolumeMounts) {
  auto plan = planNamed("s", "n", "i");
  plan.managementArgs = {"--mount", "type=bind,source=/h,target=/c", "--mount",
                         "type=volume,source=data,target=/d,readonly"};
  EXPECT_EQ(plan.volumeRefs(), std::vector<std::string>{"data"});
  // A source key with an empty value still counts and gives an empty name, unlike a mount that has
  // no source key at all.
  plan.managementArgs = {"--mount", "type=volume,source=,target=/d"};
  EXPECT_EQ(plan.volumeRefs(), std::vector<std::string>{""});
  // Empty fields between commas are skipped and source may follow target. The second mount has no
  // source and adds nothing, and the --tmpfs value is ignored because only --mount is read.
  plan.managementArgs = {"--mount", "type=volume,,target=/d,source=late", "--mount", "type=volume,target=/x",
                         "--tmpfs", "type=volume,source=notamount"};
  EXPECT_EQ(plan.volumeRefs(), std::vector<std::string>{"late"});
}

TEST(ComposePlan, ErrorMessages) {
  struct Case {
    Error error;
    std::string message;
  };
  // Names are printed with escapes, so a newline shows as \n and the message stays on one line. An
  // empty detail drops the colon and what follows, and an exit code of nullopt gets its own
  // wording instead of a number.
  const std::vector<Case> cases = {
      {Error::invalidServiceName("my app"),
       "service name \"my app\" is invalid — only [a-zA-Z0-9._-] is allowed"},
      {Error::invalidServiceName("a\nb\"c\\"),
       "service name \"a\\nb\\\"c\\\\\" is invalid — only [a-zA-Z0-9._-] is allowed"},
      {Error::missingImage("web"), "service \"web\" has neither image: nor build:"},
      {Error::dependencyCycle({"a", "b"}), "depends_on cycle: a → b"},
      {Error::unknownDependency("a", "z"), "service \"a\" depends on unknown service \"z\""},
      {Error::missingHealthcheck("a", "b"),
       "service \"a\" needs \"b\" healthy, but \"b\" has no healthcheck"},
      {Error::noSuchService("nope"), "no such service: nope"},
      {Error::serviceNotRunning("web"), "service \"web\" has no running container"},
      {Error::inactiveProfile("g", "p"),
       "service \"g\" requires profile \"p\" — activate it with --profile p"},
      {Error::envFileNotFound("/x/nope.env"), "env file not found: /x/nope.env"},
      {Error::requiredVariable("V", ""), "required variable \"V\" is not set"},
      {Error::requiredVariable("MISSING", "tag required"),
       "required variable \"MISSING\" is not set: tag required"},
      {Error::unhealthy("db", -2), "service \"db\" is unhealthy after -2 failed probes"},
      {Error::dependencyExited("db"), "service \"db\" exited before becoming healthy"},
      {Error::didNotComplete("init", 3), "service \"init\" didn't complete successfully: exit 3"},
      {Error::didNotComplete("init", std::nullopt),
       "service \"init\" wasn't started by this compose up, so its exit code is unknown"},
      {Error::foreignContainer("demo-web"),
       "container \"demo-web\" exists but was not created by this compose project (missing "
       "com.narvo.compose.project label) — delete or rename it, then run up again"},
      {Error::notAMapping(), "not a compose file (top level is not a mapping)"},
      {Error::noServices(), "no services defined"},
  };
  // Both accessors must give the same text, so callers that catch a plain std::exception see the
  // full message too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.message);
    EXPECT_STREQ(c.error.what(), c.message.c_str());
  }
}

TEST(ComposePlan, DependsConditionRawValuesAreExact) {
  EXPECT_EQ(Compose::dependsConditionFromRawValue("service_healthy"), DependsCondition::healthy);
  EXPECT_EQ(Compose::dependsConditionFromRawValue("service_started"), DependsCondition::started);
  EXPECT_EQ(Compose::dependsConditionFromRawValue("service_completed_successfully"),
            DependsCondition::completedSuccessfully);
  // Matching is case-sensitive and wants the whole raw value; anything else gives nullopt, even
  // the enumerator's own short name.
  EXPECT_EQ(Compose::dependsConditionFromRawValue("SERVICE_HEALTHY"), std::nullopt);
  EXPECT_EQ(Compose::dependsConditionFromRawValue("healthy"), std::nullopt);
}

TEST(ComposePlan, StepLabels) {
  EXPECT_EQ(StepKind::volume("data").label(), "volume data");
  EXPECT_EQ(StepKind::network("front").label(), "network front");
  EXPECT_EQ(StepKind::service("web").label(), "service web");
  EXPECT_EQ(StepKind::waiting("web", "service_healthy").label(), "waiting web (service_healthy)");
  EXPECT_EQ(StepKind::building("api").label(), "building api");
  // The name is equal on both sides, so the kind has to take part in the comparison.
  EXPECT_NE(StepKind::volume("x"), StepKind::network("x"));
}

TEST(ComposePlan, EqualityAndHashingCoverEveryField) {
  auto base = planNamed("s", "n", "i");
  // Each copy differs from the base in exactly one field. A new field in ServicePlan needs another
  // entry here, with both this count and the expected set size raised.
  std::vector<ServicePlan> variants(13, base);
  variants[0].service = "t";
  variants[1].name = "m";
  variants[2].image = "j";
  variants[3].processArgs = {"--user", "1"};
  variants[4].managementArgs = {"--label", "x"};
  variants[5].resourceArgs = {"--cpus", "1"};
  variants[6].commandArgs = {"x"};
  variants[7].profiles = {"p"};
  // Setting a default-constructed healthcheck must differ from having none; the zero grace period,
  // the empty stop signal and the empty build below make the same point.
  variants[8].healthcheck = Compose::Healthcheck{};
  variants[9].dependsOn["db"] = DependsCondition::started;
  variants[10].stopGracePeriod = 0.0;
  variants[11].stopSignal = "";
  variants[12].build = Compose::BuildSpec{};
  std::unordered_set<ServicePlan> set = {base};
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    set.insert(variant);
  }
  // The base plus 13 variants, so the variants must also differ from one another.
  EXPECT_EQ(set.size(), 14u);
  // A separately built equal plan must be found, which needs equal plans to hash alike.
  EXPECT_EQ(set.count(planNamed("s", "n", "i")), 1u);
}

}  // namespace
