/*
 * Pins the way from compose text to a Plan: Compose::parse substitutes variables, checks the
 * document and turns each service into groups of command-line arguments, with a warning for what
 * it skips and an Error for what it cannot accept. Most expectations compare whole lists, so the
 * order of arguments is part of what is fixed. The input is mostly fixture files, read through
 * parseFixture; short texts are written inline. shellSplit and parseDuration are also tested
 * directly.
 */
#include <gtest/gtest.h>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeReader.h"

namespace {

using namespace composetest;
using Compose::DependsCondition;
using Compose::Error;
using Compose::Plan;

// Gives an empty list of the right type a name, so that a comparison reads as a statement about
// warnings.
const Strings noWarnings;

// The base directory is a made-up path: relative sources are joined to it as text, so it shows up
// in expected values such as /base/local.
Plan parseFixture(const std::string& name, const std::string& project = "demo",
                  const Compose::Environment& env = {}, const std::optional<std::string>& baseDir = "/base") {
  return Compose::parse(fixtureText(name), project, baseDir, env);
}

// The pair expected in managementArgs after any entrypoint or mount arguments.
Strings label(const std::string& project) {
  return {"--label", "com.narvo.compose.project=" + project};
}

TEST(ComposeParse, MinimalServiceGetsTheDerivedNameAndTheProjectLabel) {
  const Plan plan = parseFixture("minimal.yaml");
  EXPECT_EQ(plan.project, "demo");
  ASSERT_EQ(plan.services.size(), 1u);
  const auto& web = plan.services[0];
  // The container name joins the project and the service name with a hyphen.
  EXPECT_EQ(web.name, "demo-web");
  EXPECT_EQ(web.image, "nginx");
  EXPECT_TRUE(web.processArgs.empty());
  EXPECT_TRUE(web.resourceArgs.empty());
  EXPECT_TRUE(web.commandArgs.empty());
  EXPECT_EQ(web.managementArgs, label("demo"));
  EXPECT_EQ(web.build, std::nullopt);
  // No profile is involved, so both lists hold the same single service.
  EXPECT_EQ(plan.allServices, plan.services);
  EXPECT_EQ(plan.warnings, noWarnings);
}

TEST(ComposeParse, TopLevelNameWinsAndUnknownKeysWarn) {
  // The argument is the fallback project name; the fixture's own name, shop, wins over it.
  const Plan plan = parseFixture("top-level.yaml", "ignored");
  EXPECT_EQ(plan.project, "shop");
  EXPECT_EQ(plan.services[0].name, "shop-web");
  EXPECT_EQ(plan.warnings, Strings{"top-level \"x-common\" is ignored"});
}

TEST(ComposeParse, EnvironmentMappingIsSortedAsScalarText) {
  // The mapping form is emitted sorted by key, while the list form in the next test is not sorted:
  // PLAIN comes before CURLY there.
  const Plan plan = parseFixture("environment-map.yaml");
  EXPECT_EQ(plan.services[0].processArgs,
            (Strings{"--env", "A=1", "--env", "B=two", "--env", "FLAG=true", "--env", "RATIO=0.5"}));
}

TEST(ComposeParse, EnvironmentListWithInterpolation) {
  const Compose::Environment env = {
      {"EXPORTED", "yes"}, {"SHARED", "process"}, {"EMPTY", ""}, {"PROC_ONLY", "1"}};
  const Plan plan = parseFixture("environment-list.yaml", "env", env);
  // An unset variable inside a value leaves the entry in place with nothing after the sign, as in
  // GONE=. An entry that needs a key absent from the environment, like ABSENT_KEY, is dropped
  // altogether, with a warning.
  EXPECT_EQ(plan.services[0].processArgs,
            (Strings{"--env", "PLAIN=yes", "--env", "CURLY=process", "--env", "LITERAL=$HOME", "--env",
                     "DEF=fallback", "--env", "COLON_EMPTY=fell", "--env", "KEEP_EMPTY=", "--env",
                     "GONE=", "--env", "PROC_ONLY=1"}));
  EXPECT_EQ(plan.warnings, (Strings{"variable \"MISSING\" is not set — substituting an empty string",
                                    "app: environment variable ABSENT_KEY is not set — omitted"}));
}

TEST(ComposeParse, EnvFilesMergeInOrderBeforeExplicitEntries) {
  // This has to be the real fixture directory, because the env files are opened relative to it.
  const std::string dir = fixturePath("envfiles");
  const Plan plan = Compose::parse(fixtureText("envfiles/compose.yaml"), "envfile", dir, {});
  // Entries from files come first, sorted by key, and the explicit OVERLAP follows them. Between
  // files the later one wins: SHARED is "later" here but "base" when base.env is read alone below.
  EXPECT_EQ(plan.services[0].processArgs,
            (Strings{"--env", "BASE=one", "--env", "CROSS=one-cross", "--env", "EXTRA=two", "--env",
                     "FALLBACK=fromfile", "--env", "INTERP=one-two", "--env", "RAW=", "--env", "SHARED=later",
                     "--env", "OVERLAP=explicit"}));
  EXPECT_EQ(plan.warnings,
            Strings{"variable \"NOT_INTERPOLATED\" is not set — substituting an empty string"});

  // env_file may also be a single string instead of a list.
  const Plan single = Compose::parse("services: {app: {image: alpine, env_file: base.env}}", "e", dir, {});
  EXPECT_EQ(single.services[0].processArgs, (Strings{"--env", "BASE=one", "--env", "INTERP=one-two", "--env",
                                                     "RAW=", "--env", "SHARED=base"}));

  const auto missing =
      errorOf([&] { Compose::parse("services: {app: {image: alpine, env_file: nope.env}}", "e", dir, {}); });
  // The error carries the path after joining it to the base directory, not the text nope.env from
  // the document.
  EXPECT_EQ(missing, Error::envFileNotFound(dir + "/nope.env"));

  // Entries without a usable path are skipped with a warning each and do not fail the parse. The
  // warning about NOT_INTERPOLATED shows that the last entry, base.env, is still read.
  const Plan odd = Compose::parse(
      "services: {app: {image: alpine, env_file: [{path: ''}, {required: false}, '', {path: base.env, "
      "required: "
      "'no'}]}}",
      "e", dir, {});
  EXPECT_EQ(odd.warnings,
            (Strings{"app: env_file entry without a path — ignored",
                     "app: env_file entry without a path — ignored", "app: empty env_file entry — ignored",
                     "variable \"NOT_INTERPOLATED\" is not set — substituting an empty string"}));
}

TEST(ComposeParse, Ports) {
  const Plan plan = parseFixture("ports.yaml");
  const auto& web = plan.services[0];
  EXPECT_EQ(web.paired("--publish"), (Strings{"8081:80", "127.0.0.1:9090:90", "[::1]:7443:443",
                                              "10.0.0.5:8082:81", "[::1]:8443:443", "53:53", "8080:80"}));
  EXPECT_EQ(plan.warnings,
            (Strings{
                "web: port 127.0.0.1:9090:90/udp — only tcp is supported, publishing as tcp",
                "web: port \"80\" — container-only ports need an explicit host port; ignored",
                "web: port \"80/tcp\" — container-only ports need an explicit host port; ignored",
                "web: port 53:53/udp — only tcp is supported, publishing as tcp",
                "web: port target 82 has no published port — ignored",
            }));
}

TEST(ComposeParse, Volumes) {
  const Plan plan = parseFixture("volumes.yaml");
  const auto& web = plan.services[0];
  // Relative bind sources are joined to the base directory, giving /base/local and /base/d. An
  // absolute one is passed on exactly as written: /abs/./path/../x is not normalised. The mounts
  // keep their order and the project label follows them.
  EXPECT_EQ(web.managementArgs, (Strings{"--mount", "type=volume,source=data,target=/var/lib/web", "--mount",
                                         "type=bind,source=/base/local,target=/mnt/here,readonly", "--mount",
                                         "type=bind,source=/up,target=/up,readonly", "--mount",
                                         "type=volume,source=src,target=/dst", "--tmpfs", "/cache", "--mount",
                                         "type=volume,source=data,target=/b", "--mount",
                                         "type=bind,source=/base/d,target=/v,readonly", "--mount",
                                         "type=bind,source=/abs/./path/../x,target=/abs", "--label",
                                         "com.narvo.compose.project=demo"}));
  EXPECT_EQ(plan.warnings, (Strings{
                               "web: volume \"/var/lib/data\" — anonymous volumes not supported; ignored",
                               "web: volume \"a:b:c:d\" — anonymous volumes not supported; ignored",
                               "web: volume type \"npipe\" not supported — ignored",
                               "web: volume type \"volume\" not supported — ignored",
                           }));
  // src is mounted as a volume too, yet it is not listed, so a mount by itself does not put a name
  // into plan.volumes.
  EXPECT_EQ(plan.volumes, Strings{"data"});
}

TEST(ComposeParse, Networks) {
  const Plan plan = parseFixture("networks.yaml");
  EXPECT_EQ(serviceOf(plan, "one").paired("--network"), Strings{"front"});
  EXPECT_EQ(serviceOf(plan, "two").paired("--network"), Strings{"front"});
  EXPECT_EQ(serviceOf(plan, "three").paired("--network"), (Strings{"front", "back"}));
  EXPECT_EQ(serviceOf(plan, "four").paired("--network"), (Strings{"a", "b"}));
  EXPECT_EQ(serviceOf(plan, "five").paired("--network"), Strings{"extra"});
  EXPECT_EQ(serviceOf(plan, "six").paired("--network"), Strings{});
  // extra is attached to service five but is missing from this list, because it is not declared at
  // top level; a warning tells of it instead.
  EXPECT_EQ(plan.networks, (Strings{"a", "b", "back", "front"}));
  // Collected into a set, so neither the order of warnings across services nor a repeated one is
  // checked here.
  const std::set<std::string> warnings(plan.warnings.begin(), plan.warnings.end());
  EXPECT_EQ(warnings,
            (std::set<std::string>{
                "three: multiple networks — the platform attaches all, but cross-network aliasing is not "
                "supported",
                "four: multiple networks — the platform attaches all, but cross-network aliasing is not "
                "supported",
                "five: network \"extra\" not declared top-level — will be created",
                "six: unrecognized networks format — ignored",
            }));
}

TEST(ComposeParse, Resources) {
  const Plan plan = parseFixture("resources.yaml");
  // Both pairs of --cpus and --memory must remain, in this order; merging them into one pair would
  // fail the test.
  EXPECT_EQ(serviceOf(plan, "db").resourceArgs,
            (Strings{"--cpus", "1", "--memory", "128m", "--cpus", "2", "--memory", "1g"}));
  EXPECT_EQ(serviceOf(plan, "other").resourceArgs, (Strings{"--cpus", "0.5"}));
  EXPECT_EQ(plan.warnings, noWarnings);
}

TEST(ComposeParse, CommandAndEntrypoint) {
  const Plan plan = parseFixture("command-entrypoint.yaml", "entry", {}, std::nullopt);
  struct Case {
    std::string service;
    Strings entrypoint;
    Strings command;
  };
  // The --entrypoint flag carries a single word. For l that is /bin/sh, while -c and the words
  // after it travel in commandArgs.
  const std::vector<Case> cases = {
      {"s", {"--entrypoint", "/entry.sh"}, {}},
      {"multi", {"--entrypoint", "/entry.sh"}, {"--flag"}},
      {"l", {"--entrypoint", "/bin/sh"}, {"-c", "echo hi", "more"}},
      {"e", {}, {}},
      {"el", {}, {}},
      {"str", {}, {"redis-server", "--appendonly", "yes"}},
      {"quoted", {}, {"sh", "-c", "echo a b", "xy", ""}},
      {"empty", {}, {}},
      {"num", {}, {}},
      {"badentry", {}, {}},
      {"mixed", {}, {"echo", "1", "true", "0.5"}},
  };
  for (const auto& c : cases) {
    const auto& service = serviceOf(plan, c.service);
    // The label comes after the entrypoint flag, so the expected list is put together in that
    // order.
    Strings expected = c.entrypoint;
    expected.insert(expected.end(), {"--label", "com.narvo.compose.project=entry"});
    EXPECT_EQ(service.managementArgs, expected) << c.service;
    EXPECT_EQ(service.commandArgs, c.command) << c.service;
  }
  // The image, x, stands between the options and the command words, and a word containing a blank
  // is quoted so that the line can be pasted into a shell.
  EXPECT_EQ(serviceOf(plan, "l").cliPreview(),
            "container run --detach --name entry-l --entrypoint /bin/sh --label "
            "com.narvo.compose.project=entry x -c "
            "'echo hi' more");
  const std::set<std::string> warnings(plan.warnings.begin(), plan.warnings.end());
  EXPECT_EQ(warnings,
            (std::set<std::string>{"e: entrypoint is empty — ignored", "el: entrypoint is empty — ignored",
                                   "num: unrecognized command format — ignored",
                                   "badentry: unrecognized entrypoint format — ignored"}));
}

TEST(ComposeParse, ShellSplit) {
  EXPECT_EQ(Compose::shellSplit("redis-server --appendonly yes"),
            (Strings{"redis-server", "--appendonly", "yes"}));
  EXPECT_EQ(Compose::shellSplit("sh -c 'echo hi'"), (Strings{"sh", "-c", "echo hi"}));
  // Quotes do not end a word: a, the quoted "b c" and d join into one.
  EXPECT_EQ(Compose::shellSplit("a\"b c\"d"), Strings{"ab cd"});
  // An empty pair of quotes still makes a word, whereas the blanks in the next case make none.
  EXPECT_EQ(Compose::shellSplit("''"), Strings{""});
  EXPECT_EQ(Compose::shellSplit("   \t "), Strings{});
  // A backslash is an ordinary character, so the blank after it still splits. A newline does not
  // split, and x and y stay one word.
  EXPECT_EQ(Compose::shellSplit("a\\ b 'it\"s' x\ny"), (Strings{"a\\", "b", "it\"s", "x\ny"}));
  // A quote that is never closed runs to the end of the text and raises no error.
  EXPECT_EQ(Compose::shellSplit("open 'quote here"), (Strings{"open", "quote here"}));
}

TEST(ComposeParse, DependenciesAndConditions) {
  const Plan plan = parseFixture("depends.yaml");
  // The services come in dependency levels, each sorted by name: db and init, then cache and web,
  // then debug and worker.
  EXPECT_EQ(serviceNames(plan), (Strings{"db", "init", "cache", "web", "debug", "worker"}));
  using Map = std::map<std::string, DependsCondition>;
  EXPECT_EQ(serviceOf(plan, "web").dependsOn,
            (Map{{"db", DependsCondition::healthy}, {"init", DependsCondition::completedSuccessfully}}));
  // The fixture asks for the unknown condition service_wobbly here. It falls back to started with
  // a warning, so the dependency itself is kept.
  EXPECT_EQ(serviceOf(plan, "cache").dependsOn, (Map{{"db", DependsCondition::started}}));
  EXPECT_EQ(serviceOf(plan, "worker").dependsOn,
            (Map{{"cache", DependsCondition::started}, {"init", DependsCondition::started}}));
  EXPECT_EQ(serviceOf(plan, "debug").profiles, Strings{"debugging"});
  const std::set<std::string> warnings(plan.warnings.begin(), plan.warnings.end());
  EXPECT_EQ(
      warnings,
      (std::set<std::string>{
          "cache: depends_on db condition \"service_wobbly\" is unknown — treating as service_started",
          "worker: depends_on cache \"required: false\" is not supported — dependency treated as required"}));
}

TEST(ComposeParse, Healthchecks) {
  const Plan plan = parseFixture("healthcheck.yaml");
  using Compose::Healthcheck;
  // The flag after the command is false for a plain list of words and true when one line is meant
  // for a shell.
  EXPECT_EQ(serviceOf(plan, "full").healthcheck, (Healthcheck{{"pg_isready", "-q"}, false, 90, 0.5, 5, 10}));
  EXPECT_EQ(serviceOf(plan, "shell").healthcheck, (Healthcheck{{"echo ok"}, true, 30, 30, 3, 0}));
  EXPECT_EQ(serviceOf(plan, "cmdshell").healthcheck,
            (Healthcheck{{"curl -f http://localhost"}, true, 30, 30, 7, 0}));
  // The result equals the defaults, as for badretries below, but no warning mentions zeros.
  EXPECT_EQ(serviceOf(plan, "zeros").healthcheck, (Healthcheck{{"echo ok"}, true, 30, 30, 3, 0}));
  EXPECT_EQ(serviceOf(plan, "badretries").healthcheck, (Healthcheck{{"echo ok"}, true, 30, 30, 3, 0}));
  // All six end without a health check. disabled and none do so silently, the other four with a
  // warning that gives the reason.
  for (const char* none : {"disabled", "none", "emptycmd", "badfirst", "notest", "notmap"}) {
    EXPECT_EQ(serviceOf(plan, none).healthcheck, std::nullopt) << none;
  }
  const std::set<std::string> warnings(plan.warnings.begin(), plan.warnings.end());
  EXPECT_EQ(warnings, (std::set<std::string>{
                          "shell: healthcheck interval \"nope\" is not a duration — using default",
                          "badretries: healthcheck retries \"seven\" is not an integer — using default",
                          "badretries: healthcheck interval \"30\" is not a duration — using default",
                          "emptycmd: healthcheck test is empty — ignored",
                          "badfirst: healthcheck test must start with CMD, CMD-SHELL or NONE — ignored",
                          "notest: healthcheck has no test — ignored",
                          "notmap: unrecognized healthcheck format — ignored",
                      }));
}

TEST(ComposeParse, Durations) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  // A duration is a run of numbers, each with its unit, added up: 1h1m1s1ms is 3600 + 60 + 1 +
  // 0.001 seconds. A number without a unit is refused, also at the end as in 1h30, and so are
  // signs, inner blanks and the units d and us.
  const std::vector<Case> cases = {
      {"1m30s", 90}, {"500ms", 0.5}, {"1.5h", 5400}, {"2h0m", 7200}, {"10s", 10}, {"1h1m1s1ms", 3661.001},
      {"30", {}},    {"", {}},       {"s", {}},      {"-5s", {}},    {"1 s", {}}, {"1h30", {}},
      {"5d", {}},    {"1.2.3s", {}}, {".s", {}},     {"1us", {}},
  };
  // The seconds are compared exactly, without a tolerance, so changing the way the parts are added
  // could miss 3661.001 by a rounding error.
  for (const auto& c : cases) EXPECT_EQ(Compose::parseDuration(c.text), c.seconds) << c.text;
}

TEST(ComposeParse, BuildSections) {
  const Plan plan = parseFixture("build.yaml", "ignored", {}, "/proj");
  using Compose::BuildSpec;
  // Without an image name the tag comes from the service, not the project: fromstr:latest.
  EXPECT_EQ(serviceOf(plan, "fromstr").build,
            (BuildSpec{"/proj/svc", "/proj/svc/Dockerfile", "fromstr:latest", {}}));
  EXPECT_EQ(serviceOf(plan, "fromstr").image, "fromstr:latest");
  // The context is joined to the base directory and the Dockerfile to the context, which gives
  // /proj/ctx/Dockerfile.dev. In argsmap both paths are absolute and stay as they are.
  EXPECT_EQ(serviceOf(plan, "frommap").build,
            (BuildSpec{"/proj/ctx", "/proj/ctx/Dockerfile.dev", "myorg/app:1.2", {"FOO=bar"}}));
  // The service's image equals the build tag, so the container is started from what was built.
  EXPECT_EQ(serviceOf(plan, "frommap").image, "myorg/app:1.2");
  EXPECT_EQ(serviceOf(plan, "argsmap").build,
            (BuildSpec{"/abs/ctx", "/other/Dockerfile", "argsmap:latest", {"A=true", "B=2"}}));
  // A build value of an unexpected type costs the service its build section and a warning, not the
  // whole parse.
  EXPECT_EQ(serviceOf(plan, "numeric").build, std::nullopt);
  EXPECT_EQ(serviceOf(plan, "buildandnothing").build, std::nullopt);
  const std::set<std::string> warnings(plan.warnings.begin(), plan.warnings.end());
  EXPECT_EQ(warnings, (std::set<std::string>{"argsmap: build.target is not supported — ignored",
                                             "numeric: unrecognized build value — ignored"}));
}

TEST(ComposeParse, StopKeysAndExternalDeclarations) {
  const Plan plan = parseFixture("stop-keys.yaml", "stops");
  EXPECT_EQ(serviceOf(plan, "a").stopGracePeriod, 90);
  EXPECT_EQ(serviceOf(plan, "a").stopSignal, "SIGUSR1");
  // An unreadable duration leaves the field unset, so that the default applies later; it is not
  // turned into zero.
  EXPECT_EQ(serviceOf(plan, "b").stopGracePeriod, std::nullopt);
  EXPECT_EQ(serviceOf(plan, "b").stopSignal, std::nullopt);
  EXPECT_EQ(serviceOf(plan, "c").stopGracePeriod, std::nullopt);
  // "10" is refused for lack of a unit, the same rule that parseDuration shows for "30".
  EXPECT_EQ(plan.warnings, (Strings{"b: stop_grace_period \"soonish\" is not a duration — using the default",
                                    "c: stop_grace_period \"10\" is not a duration — using the default"}));
  // External volumes stay in this list and are marked in a separate set, so code that creates
  // volumes has to consult both. Networks follow the same pattern.
  EXPECT_EQ(plan.volumes, (Strings{"keep", "mine", "quoted"}));
  EXPECT_EQ(plan.externalVolumes, std::set<std::string>{"keep"});
  EXPECT_EQ(plan.networks, (Strings{"ours", "theirs"}));
  EXPECT_EQ(plan.externalNetworks, std::set<std::string>{"theirs"});
}

TEST(ComposeParse, UnsupportedKeysAndSkippedServices) {
  const Plan plan = parseFixture("unsupported.yaml");
  // stringy is skipped because it is not a mapping, and the remaining services still parse.
  EXPECT_EQ(serviceNames(plan), (Strings{"numeric-user", "web"}));
  EXPECT_EQ(serviceOf(plan, "web").processArgs, (Strings{"--user", "1000", "--workdir", "/srv"}));
  // No --user argument is produced for this service, and none of the warnings below mentions it.
  EXPECT_EQ(serviceOf(plan, "numeric-user").processArgs, Strings{});
  EXPECT_EQ(plan.warnings, (Strings{"web: \"labels\" is not supported — ignored",
                                    "web: \"restart\" is not supported — ignored",
                                    "service \"stringy\" is not a mapping — skipped"}));
}

TEST(ComposeParse, AnchorsAndMergeKeys) {
  const Plan plan = parseFixture("anchors.yaml");
  EXPECT_EQ(serviceOf(plan, "one").image, "alpine:3.19");
  EXPECT_EQ(serviceOf(plan, "one").processArgs, (Strings{"--env", "A=1"}));
  EXPECT_EQ(serviceOf(plan, "one").commandArgs, (Strings{"echo", "one"}));
  EXPECT_EQ(serviceOf(plan, "two").image, "busybox");
  // YAML's merge key takes over entries of the anchored mapping whole and does not combine nested
  // mappings; two has B=2 alone.
  EXPECT_EQ(serviceOf(plan, "two").processArgs, (Strings{"--env", "B=2"}));
  EXPECT_EQ(plan.warnings,
            (Strings{"top-level \"x-base\" is ignored", "one: \"restart\" is not supported — ignored",
                     "two: \"restart\" is not supported — ignored"}));
}

TEST(ComposeParse, Failures) {
  struct Case {
    std::string text;
    std::string project;
    Error expected;
  };
  // Several cases rest on what counts as present. A mapping with a number as key is not accepted
  // as a document. A service that is plain text is skipped, so {web: nginx} leaves no services and
  // s cannot be depended on. A health check with disable: true counts as none. An image must be a
  // string, so 5 is missing. Project, service and container names all go through the name check.
  const std::vector<Case> cases = {
      {"- a\n- b\n", "p", Error::notAMapping()},
      {"", "p", Error::notAMapping()},
      {"# nothing\n", "p", Error::notAMapping()},
      {"42", "p", Error::notAMapping()},
      {"{1: x}", "p", Error::notAMapping()},
      {"version: '3'\n", "p", Error::noServices()},
      {"services: {}\n", "p", Error::noServices()},
      {"services: [a]\n", "p", Error::noServices()},
      {"services: {web: nginx}\n", "p", Error::noServices()},
      {"name: my project\nservices: {a: {image: x}}", "p", Error::invalidServiceName("my project")},
      {"services: {a: {image: x}}", "bad/name", Error::invalidServiceName("bad/name")},
      {"services: {\"bad name\": {image: x}}", "n", Error::invalidServiceName("bad name")},
      {"services: {a: {image: x, container_name: web 1}}", "n", Error::invalidServiceName("web 1")},
      {"services: {a: {image: \"\"}}", "n", Error::missingImage("a")},
      {"services: {a: {image: 5}}", "n", Error::missingImage("a")},
      {"services: {a: {image: x, depends_on: [b]}, b: {image: y, depends_on: [a]}}", "c",
       Error::dependencyCycle({"a", "b"})},
      {"services: {a: {image: x, depends_on: [b]}, b: {image: y, depends_on: [a]}, c: {image: z, depends_on: "
       "[a]}}",
       "c", Error::dependencyCycle({"a", "b", "c"})},
      {"services: {a: {image: x, depends_on: [a]}}", "c", Error::dependencyCycle({"a"})},
      {"services: {a: {image: x, depends_on: [ghost]}}", "c", Error::unknownDependency("a", "ghost")},
      {"services: {a: {image: x, depends_on: [s]}, s: str}", "c", Error::unknownDependency("a", "s")},
      {"services: {a: {image: x, depends_on: {b: {condition: service_healthy}}}, b: {image: y}}", "m",
       Error::missingHealthcheck("a", "b")},
      {"services: {a: {image: x, depends_on: {b: {condition: service_healthy}}}, b: {image: y, healthcheck: "
       "{disable: true}}}",
       "m", Error::missingHealthcheck("a", "b")},
      {"services: {a: {image: \"x:${MISSING:?tag required}\"}}", "req",
       Error::requiredVariable("MISSING", "tag required")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { Compose::parse(c.text, c.project, std::nullopt, {}); }), c.expected) << c.text;
  }
  // Broken YAML surfaces as the loader's own LoadError, which is why it stands outside the table
  // of Error values.
  EXPECT_THROW(Compose::parse("services: {a: [", "p", std::nullopt, {}), Compose::YAML::LoadError);
}

TEST(ComposeParse, EnvironmentFormsInsideTheDocument) {
  // The form with a bare ? accepts a variable that is set but empty, which leaves xy, while :-
  // replaces it. The volume key $notakey has to stay as written, because keys are not substituted.
  const Plan plan = Compose::parse(
      "services: {a: {image: \"x${EMPTY?err}y\", command: [\"echo\", \"${EMPTY:-was-empty}\"]}}\nvolumes: { "
      "$notakey: }",
      "q", std::nullopt, {{"EMPTY", ""}});
  EXPECT_EQ(plan.services[0].image, "xy");
  EXPECT_EQ(plan.services[0].commandArgs, (Strings{"echo", "was-empty"}));
  EXPECT_EQ(plan.volumes, Strings{"$notakey"});
  // The colon makes the difference from the image above: with :? the same variable counts as
  // missing and the parse fails.
  EXPECT_EQ(errorOf([] {
              Compose::parse("services: {a: {image: \"x${EMPTY:?must not be empty}\"}}", "r", std::nullopt,
                             {{"EMPTY", ""}});
            }),
            Error::requiredVariable("EMPTY", "must not be empty"));
}

}  // namespace
