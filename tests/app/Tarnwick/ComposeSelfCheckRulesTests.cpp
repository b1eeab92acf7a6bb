// The compose fixtures of the self-check, read exactly as the self-check
// reads them: what it asserts must hold of the engine.
#include <gtest/gtest.h>

#include <fstream>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeFiles.h"
#include "TestSupport.h"

namespace {

using namespace composetest;
using Compose::DependsCondition;
using Compose::Error;
using Compose::Plan;

// The services come in the reverse of their needed order: web is written first but depends on db.
// Ports appear as a short pair, with a host address, with a bracketed IPv6 address and as a map.
// Environment appears once as a list and once as a map, so one parse covers both spellings.
const char* f15 =
    "name: narvo-selftest\nservices:\n  web:\n    image: nginx:latest\n    ports: [\"8081:80\", "
    "\"127.0.0.1:9090:90/udp\", \"[::1]:7443:443\", {target: 81, published: 8082, host_ip: 10.0.0.5}]\n    "
    "environment: [MODE=x]\n    depends_on: [db]\n    volumes: [data:/var/lib/web, ./local:/mnt/here:ro]\n   "
    " "
    "restart: always\n  db:\n    image: redis:alpine\n    container_name: my-db\n    environment: { A: "
    "\"1\", B: two "
    "}\n    command: redis-server --appendonly yes\n    mem_limit: 128m\n    cpus: 1\nvolumes: { data: }";

// Here the dependencies form three levels: db and init need nothing, cache and web need those, and
// debug needs cache. The healthchecks cover a full one, a disabled one and a NONE test. The volume
// and network that no service uses (unused, spare) are there so that selections can be seen to
// trim the top-level lists.
const char* f16 =
    "name: sel\nservices:\n  web:\n    image: nginx\n    depends_on:\n      db: { condition: service_healthy "
    "}\n      "
    "init: { condition: service_completed_successfully }\n    volumes: [webdata:/data]\n    networks: "
    "[front]\n  db:\n "
    "   image: postgres\n    healthcheck:\n      test: [\"CMD\", \"pg_isready\", \"-q\"]\n      interval: "
    "1m30s\n     "
    " timeout: 500ms\n      retries: 5\n      start_period: 10s\n    volumes: [dbdata:/var/lib/db]\n    "
    "networks: "
    "[back]\n  init:\n    image: alpine\n    healthcheck: { disable: true }\n  cache:\n    image: redis\n    "
    "healthcheck: { test: [NONE] }\n    depends_on:\n      db: { condition: service_wobbly }\n  debug:\n    "
    "image: "
    "busybox\n    profiles: [debugging]\n    depends_on: [cache]\nvolumes: { webdata: , dbdata: , unused: "
    "}\nnetworks: "
    "{ front: , back: , spare: }";

// Matches by substring, so a test pins the telling words of a warning and not its full wording. An
// empty list gives false for any text.
bool anyContains(const Strings& warnings, const std::string& text) {
  return std::any_of(warnings.begin(), warnings.end(),
                     [&](const std::string& warning) { return warning.find(text) != std::string::npos; });
}

TEST(ComposeSelfCheckRules, ParseSubsetOrderingAndCycleRejection) {
  // The file's own name wins over the project argument, which is why that argument is "ignored".
  // The base directory is needed for the relative bind source: ./local becomes /base/local.
  const Plan p = Compose::parse(f15, "ignored", "/base", {});
  EXPECT_EQ(p.project, "narvo-selftest");
  ASSERT_EQ(serviceNames(p), (Strings{"db", "web"}));
  const auto& db = p.services[0];
  const auto& web = p.services[1];
  // A container_name replaces the generated name entirely, without the project prefix. A service
  // without one gets project, hyphen, service key.
  EXPECT_EQ(db.name, "my-db");
  EXPECT_EQ(web.name, "narvo-selftest-web");
  EXPECT_EQ(db.processArgs, (Strings{"--env", "A=1", "--env", "B=two"}));
  // The order is fixed by the engine and not by the file: the fixture writes mem_limit before
  // cpus, yet the CPU arguments come first.
  EXPECT_EQ(db.resourceArgs, (Strings{"--cpus", "1", "--memory", "128m"}));
  EXPECT_EQ(db.commandArgs, (Strings{"redis-server", "--appendonly", "yes"}));
  for (const char* arg : {"8081:80", "127.0.0.1:9090:90", "[::1]:7443:443", "10.0.0.5:8082:81",
                          "type=volume,source=data,target=/var/lib/web",
                          "type=bind,source=/base/local,target=/mnt/here,readonly"}) {
    // Only presence is checked, so other management arguments and their order may change without
    // failing here.
    EXPECT_NE(std::find(web.managementArgs.begin(), web.managementArgs.end(), arg), web.managementArgs.end())
        << arg;
  }
  // Only the named volume is listed; the bind mount of ./local adds nothing to the plan's volumes.
  EXPECT_EQ(p.volumes, Strings{"data"});
  EXPECT_TRUE(anyContains(p.warnings, "restart"));
  EXPECT_TRUE(anyContains(p.warnings, "only tcp"));
  // Host addresses are carried into the port arguments above, so no warning may mention them.
  EXPECT_FALSE(anyContains(p.warnings, "host IP"));

  // Parsing itself orders the services, so the loop a → b → a is refused there, before anything is
  // selected.
  const auto cycle = errorOf([] {
    Compose::parse("services: {a: {image: x, depends_on: [b]}, b: {image: y, depends_on: [a]}}", "c", {}, {});
  });
  // The optional must hold an error before the next line dereferences it, so this has to stop the
  // test.
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->kind(), Error::Case::dependencyCycle);
  EXPECT_EQ(errorOf([] { Compose::parse("services: {\"bad name\": {image: x}}", "n", {}, {}); }),
            Error::invalidServiceName("bad name"));
}

TEST(ComposeSelfCheckRules, ProfilesHealthchecksConditionsAndSelection) {
  const Plan p = Compose::parse(f16, "ignored", std::nullopt, {});
  // Levels come out one after another with names sorted inside each: db and init, then cache and
  // web, then debug. The profiled debug is still present, because parsing keeps every service and
  // profiles are applied only by selecting.
  ASSERT_EQ(serviceNames(p), (Strings{"db", "init", "cache", "web", "debug"}));
  using Map = std::map<std::string, DependsCondition>;
  EXPECT_EQ(serviceOf(p, "web").dependsOn,
            (Map{{"db", DependsCondition::healthy}, {"init", DependsCondition::completedSuccessfully}}));
  // An unknown condition is not fatal: service_wobbly falls back to started, and the warning
  // quotes the word.
  EXPECT_EQ(serviceOf(p, "cache").dependsOn, (Map{{"db", DependsCondition::started}}));
  EXPECT_TRUE(anyContains(p.warnings, "service_wobbly"));
  // The leading CMD is dropped and the flag after the words is false, whereas a plain string test
  // sets it to true. Then follow interval, timeout, retries and start period, with durations in
  // seconds: 1m30s is 90 and 500ms is 0.5.
  EXPECT_EQ(serviceOf(p, "db").healthcheck,
            (Compose::Healthcheck{{"pg_isready", "-q"}, false, 90, 0.5, 5, 10}));
  // Both ways of switching a check off, disable: true and test: [NONE], leave no healthcheck at
  // all and cause no warning.
  EXPECT_EQ(serviceOf(p, "init").healthcheck, std::nullopt);
  EXPECT_EQ(serviceOf(p, "cache").healthcheck, std::nullopt);
  EXPECT_FALSE(anyContains(p.warnings, "healthcheck"));
  EXPECT_EQ(serviceOf(p, "debug").profiles, Strings{"debugging"});

  // One row per healthcheck whose values are partly missing or unusable. An empty warning means
  // that the row makes no claim about warnings, not that there must be none.
  struct Defaults {
    std::string text;
    std::string project;
    Compose::Healthcheck expected;
    std::string warning;
  };
  // Unusable values fall back to 30 s, 30 s and 3 retries, with a start period of 0. A zero counts
  // as unset, so 0s gives 30. The quoted "7" is still read as a number, while the word seven gives
  // 3 and a warning.
  const std::vector<Defaults> defaults = {
      {"services: {a: {image: x, healthcheck: {test: echo ok, interval: nope}}}",
       "d",
       {{"echo ok"}, true, 30, 30, 3, 0},
       "not a duration"},
      {"services: {a: {image: x, healthcheck: {test: echo ok, interval: 0s, timeout: 0s, retries: 0}}}",
       "z",
       {{"echo ok"}, true, 30, 30, 3, 0},
       ""},
      {"services: {a: {image: x, healthcheck: {test: echo ok, retries: \"7\"}}}",
       "q",
       {{"echo ok"}, true, 30, 30, 7, 0},
       ""},
      {"services: {a: {image: x, healthcheck: {test: echo ok, retries: seven}}}",
       "r",
       {{"echo ok"}, true, 30, 30, 3, 0},
       "not an integer"},
  };
  for (const auto& d : defaults) {
    const Plan plan = Compose::parse(d.text, d.project, std::nullopt, {});
    EXPECT_EQ(plan.services[0].healthcheck, d.expected) << d.text;
    if (!d.warning.empty()) {
      EXPECT_TRUE(anyContains(plan.warnings, d.warning)) << d.text;
    }
  }
  // Marking a dependency as not required draws a warning even though b exists here.
  EXPECT_TRUE(
      anyContains(Compose::parse("services: {a: {image: x, depends_on: {b: {condition: service_started, "
                                 "required: false}}}, b: {image: y}}",
                                 "o", std::nullopt, {})
                      .warnings,
                  "required: false"));

  // With the last argument true, the dependencies are followed: web pulls in db and init but not
  // cache. Volumes and networks shrink to those the chosen services use, so unused and spare drop
  // out, and the rest are in name order.
  const Plan web = p.selecting({"web"}, {}, true);
  EXPECT_EQ(serviceNames(web), (Strings{"db", "init", "web"}));
  EXPECT_EQ(web.volumes, (Strings{"dbdata", "webdata"}));
  EXPECT_EQ(web.networks, (Strings{"back", "front"}));
  // With false, just the named service remains, even though its dependencies are missing from the
  // selection. The full list stays reachable through allServices.
  EXPECT_EQ(serviceNames(p.selecting({"web"}, {}, false)), Strings{"web"});
  EXPECT_EQ(p.selecting({"web"}, {}, false).allServices, p.services);
  // Naming a service outright is enough to select it; its profile need not be given.
  EXPECT_EQ(serviceNames(p.selecting({"debug"}, {}, false)), Strings{"debug"});
  // No names means every service without a profile, so debug is left out.
  const Plan unprofiled = p.selecting({}, {}, true);
  EXPECT_EQ(serviceNames(unprofiled), (Strings{"db", "init", "cache", "web"}));
  EXPECT_FALSE(std::count(unprofiled.volumes.begin(), unprofiled.volumes.end(), "unused"));
  // Giving the profile, or "*" for all profiles, brings debug back and makes five.
  EXPECT_EQ(p.selecting({}, {"debugging"}, true).services.size(), 5u);
  EXPECT_EQ(p.selecting({}, {"*"}, true).services.size(), 5u);
  // Dependencies are followed through more than one step: debug needs cache, and cache needs db.
  EXPECT_EQ(serviceNames(p.selecting({"debug"}, {}, true)), (Strings{"db", "cache", "debug"}));

  EXPECT_EQ(errorOf([&] { p.selecting({"nope"}, {}, true); }), Error::noSuchService("nope"));
  // Waiting for a healthy b is refused at parse time when b has no healthcheck, since the
  // condition could never be met. In the fixture above, db defines one, so web passes.
  EXPECT_EQ(errorOf([] {
              Compose::parse(
                  "services: {a: {image: x, depends_on: {b: {condition: service_healthy}}}, b: {image: y}}",
                  "m", std::nullopt, {});
            }),
            Error::missingHealthcheck("a", "b"));
  // A dependency on a profiled service parses without error; the conflict shows only on selection.
  // Being depended on does not activate g, unlike being named, so the selection of a fails until
  // profile p is given, and then g comes before a.
  const Plan q = Compose::parse("services: {a: {image: x, depends_on: [g]}, g: {image: y, profiles: [p]}}",
                                "g", std::nullopt, {});
  EXPECT_EQ(errorOf([&] { q.selecting({"a"}, {}, true); }), Error::inactiveProfile("g", "p"));
  EXPECT_EQ(serviceNames(q.selecting({"a"}, {"p"}, true)), (Strings{"g", "a"}));
}

TEST(ComposeSelfCheckRules, InterpolationEdgeCasesAndDotEnv) {
  // Runs one value through a whole parse. The arguments are "--env" and "V=...", so at(1) takes
  // the pair and substr(2) cuts off "V=". The value sits inside double quotes in the YAML, so it
  // must not contain quotes or backslashes of its own.
  auto interp = [](const std::string& v, const Compose::Environment& env) {
    const Plan plan = Compose::parse("services: {a: {image: alpine, environment: {V: \"" + v + "\"}}}", "t",
                                     std::nullopt, env);
    return plan.services[0].processArgs.at(1).substr(2);
  };
  EXPECT_EQ(interp("${VAR:-${OTHER}}", {{"VAR", "x"}}), "x");
  // The default is taken as literal text and not expanded again: with OTHER set to o the result is
  // still ${OTHER}. The closing brace must also be matched by nesting, or a stray } would remain
  // when VAR is set.
  EXPECT_EQ(interp("${VAR:-${OTHER}}", {{"OTHER", "o"}}), "${OTHER}");
  // The :+ form is the opposite of a default: it gives its text only when the variable has a
  // value, and an empty string otherwise.
  EXPECT_EQ(interp("${D:+--verbose}", {{"D", "1"}}), "--verbose");
  EXPECT_EQ(interp("${D:+--verbose}", {}), "");

  testsupport::TemporaryDirectory xfile;
  writeFile(xfile / "a.env", "X=one\n");
  writeFile(xfile / "b.env", "X=two\nY=${X}\n");
  // Files are read in list order and share one scope. The second file first replaces X=one with
  // two, so its Y=${X} must give two.
  const Plan two =
      Compose::parse("services: {s: {image: alpine, env_file: [a.env, b.env]}}", "x", xfile.path(), {});
  const auto& args = two.services[0].processArgs;
  EXPECT_NE(std::find(args.begin(), args.end(), "Y=two"), args.end());

  testsupport::TemporaryDirectory cmt;
  // Single quotes keep $mn from being treated as a variable, and the text after the closing quote
  // is a comment. In the unquoted line the comment and the space before it are cut, leaving 10.
  writeFile(cmt / ".env", "PASS='k$mn' # login\nPRICE=10 # in $USD\n");
  const auto comments = Compose::effectiveEnvironment(cmt.path(), std::nullopt, {}).environment;
  EXPECT_EQ(comments.at("PASS"), "k$mn");
  EXPECT_EQ(comments.at("PRICE"), "10");

  testsupport::TemporaryDirectory crlf;
  // The carriage return must not end up in a value, nor hide the closing quote of B.
  writeFile(crlf / ".env", "A=plain\r\nB=\"quoted\"\r\n");
  const auto lines = Compose::effectiveEnvironment(crlf.path(), std::nullopt, {}).environment;
  EXPECT_EQ(lines, (Compose::Environment{{"A", "plain"}, {"B", "quoted"}}));

  testsupport::TemporaryDirectory env;
  // Each line tries one rule: an export prefix, both quote styles, an empty value, blanks around
  // key and equals sign, and references to earlier keys. The last line has no equals sign and must
  // be skipped.
  writeFile(
      env / ".env",
      "# dotenv fixture\nTAG=3.19\nexport EXPORTED=yes\nQUOTED=\"q value\"\nSINGLE='s value'\nEMPTY=\n  "
      "SPACED  "
      "=  padded\nSHARED=dotenv\nA=1\nB=${A}2\nHOMEPATH=\"${HOME}/test\"\nHOMELITERAL='${HOME}/test'\nREF=${"
      "SHARED}\nnot a key-value line");
  // SHARED is set in both places to show which wins. HOME is supplied here so that the result
  // doesn't depend on the machine that runs the test.
  const Compose::Environment process = {{"SHARED", "process"}, {"PROC_ONLY", "1"}, {"HOME", "/Users/tester"}};
  const auto [m, w] = Compose::effectiveEnvironment(env.path(), std::nullopt, process);
  // The process value beats the file, also inside references: REF=${SHARED} gives process, not
  // dotenv. B=${A}2 joins the earlier A to give 12. Double quotes expand ${HOME}, single quotes
  // keep it as written. Variables found only in the process are part of the result too.
  EXPECT_EQ(m, (Compose::Environment{{"TAG", "3.19"},
                                     {"EXPORTED", "yes"},
                                     {"QUOTED", "q value"},
                                     {"SINGLE", "s value"},
                                     {"EMPTY", ""},
                                     {"SPACED", "padded"},
                                     {"SHARED", "process"},
                                     {"PROC_ONLY", "1"},
                                     {"HOME", "/Users/tester"},
                                     {"A", "1"},
                                     {"B", "12"},
                                     {"HOMEPATH", "/Users/tester/test"},
                                     {"HOMELITERAL", "${HOME}/test"},
                                     {"REF", "process"}}));
  // The line that is not a pair is passed over silently.
  EXPECT_TRUE(w.empty());

  // EMPTY is set but empty, which separates the two default forms: :- replaces an empty value,
  // while a bare - replaces only an unset one. PROC_ONLY and ABSENT_KEY have no value of their own
  // and must take it from the environment.
  const std::string compose =
      "services:\n  app:\n    image: alpine:${TAG}\n    environment:\n      - PLAIN=$EXPORTED\n      - "
      "CURLY=${SHARED}\n      - LITERAL=$$HOME\n      - DEF=${MISSING:-fallback}\n      - "
      "COLON_EMPTY=${EMPTY:-fell}\n      - KEEP_EMPTY=${EMPTY-kept}\n      - GONE=${MISSING}${MISSING}\n     "
      " - "
      "PROC_ONLY\n      - ABSENT_KEY\n    command: [\"echo\", \"${EMPTY:-was-empty}\"]\nvolumes: { $notakey: "
      "}";
  const Plan app = Compose::parse(compose, "env", std::nullopt, m);
  EXPECT_EQ(app.services[0].image, "alpine:3.19");
  // $$HOME shrinks to a literal $HOME. COLON_EMPTY becomes fell, but KEEP_EMPTY stays empty. GONE
  // is passed with an empty value because its variable is unset, whereas ABSENT_KEY is left out
  // altogether.
  EXPECT_EQ(app.services[0].processArgs,
            (Strings{"--env", "PLAIN=yes", "--env", "CURLY=process", "--env", "LITERAL=$HOME", "--env",
                     "DEF=fallback", "--env", "COLON_EMPTY=fell", "--env", "KEEP_EMPTY=", "--env",
                     "GONE=", "--env", "PROC_ONLY=1"}));
  EXPECT_EQ(app.services[0].commandArgs, (Strings{"echo", "was-empty"}));
  // Interpolation applies to values and not to mapping keys, so the volume keeps its dollar sign.
  EXPECT_EQ(app.volumes, Strings{"$notakey"});
  // GONE uses MISSING twice and DEF uses it with a default, yet the plan warns exactly once.
  EXPECT_EQ(std::count_if(
                app.warnings.begin(), app.warnings.end(),
                [](const std::string& warning) { return warning.find("\"MISSING\"") != std::string::npos; }),
            1);
  EXPECT_TRUE(anyContains(app.warnings, "ABSENT_KEY is not set — omitted"));
}

TEST(ComposeSelfCheckRules, BuildEnvFileEntrypointAndStopKeys) {
  const Plan build = Compose::parse(
      "name: narvo-selftest-build\nservices:\n  fromstr:\n    build: ./svc\n  frommap:\n    build:\n      "
      "context: "
      "./ctx\n      dockerfile: Dockerfile.dev\n      args: [FOO=bar]\n    image: myorg/app:1.2\n  "
      "buildandnothing:\n  "
      "  image: alpine:latest",
      "ignored", "/proj", {});
  // The string form is only a context directory: the Dockerfile defaults to the one inside it, and
  // without an image key the tag is made from the service key plus latest.
  EXPECT_EQ(serviceOf(build, "fromstr").build,
            (Compose::BuildSpec{"/proj/svc", "/proj/svc/Dockerfile", "fromstr:latest", {}}));
  // When build and image are both given, the image becomes the tag of the result. The named
  // Dockerfile is resolved inside the context, not beside the compose file.
  EXPECT_EQ(serviceOf(build, "frommap").build,
            (Compose::BuildSpec{"/proj/ctx", "/proj/ctx/Dockerfile.dev", "myorg/app:1.2", {"FOO=bar"}}));
  EXPECT_EQ(serviceOf(build, "buildandnothing").build, std::nullopt);

  testsupport::TemporaryDirectory dir;
  // NOT_INTERPOLATED is defined nowhere, so RAW must come out empty with a warning. CROSS in the
  // next file refers to BASE in this one.
  writeFile(dir / "base.env", "BASE=one\nSHARED=base\nINTERP=${BASE}-two\nRAW=${NOT_INTERPOLATED}");
  writeFile(dir / "sub/more.env",
            "SHARED=later\nEXTRA=two\nOVERLAP=file\nFALLBACK=fromfile\nCROSS=${BASE}-cross");
  const Plan a = Compose::parse(
      "services:\n  app:\n    image: alpine\n    env_file:\n      - base.env\n      - path: sub/more.env\n   "
      "   - { "
      "path: missing.env, required: false }\n    environment: [OVERLAP=explicit, FALLBACK]",
      "envfile", dir.path(), {});
  // Values from the files come first, sorted by key, then the explicit ones. OVERLAP therefore
  // appears once, with the explicit value. FALLBACK has no value in the list, so it keeps the one
  // from the file. SHARED comes from the later file.
  EXPECT_EQ(a.services[0].processArgs,
            (Strings{"--env", "BASE=one", "--env", "CROSS=one-cross", "--env", "EXTRA=two", "--env",
                     "FALLBACK=fromfile", "--env", "INTERP=one-two", "--env", "RAW=", "--env", "SHARED=later",
                     "--env", "OVERLAP=explicit"}));
  // The single warning belongs to the undefined variable, so the absent missing.env, marked as not
  // required, is skipped without a word.
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_NE(a.warnings[0].find("\"NOT_INTERPOLATED\""), std::string::npos);
  const auto missing = errorOf([&] {
    Compose::parse("services: {app: {image: alpine, env_file: nope.env}}", "envfile", dir.path(), {});
  });
  ASSERT_TRUE(missing);
  // Without required: false an absent file is an error. Only the end of the path is compared,
  // because the temporary directory differs from run to run.
  EXPECT_TRUE(missing->name().ends_with("/nope.env"));

  const Plan entry = Compose::parse(
      "services:\n  s: {image: x, entrypoint: /entry.sh}\n  multi: {image: x, entrypoint: /entry.sh "
      "--flag}\n  l:\n    "
      "image: x\n    entrypoint: [/bin/sh, -c, \"echo hi\"]\n    command: [more]\n  e: {image: x, "
      "entrypoint: \"\"}\n  "
      "el: {image: x, entrypoint: []}",
      "entry", std::nullopt, {});
  EXPECT_EQ(serviceOf(entry, "s").cliPreview(),
            "container run --detach --name entry-s --entrypoint /entry.sh --label "
            "com.narvo.compose.project=entry x");
  // Only the first word of an entrypoint can go to --entrypoint; what follows it is moved to the
  // command arguments.
  EXPECT_EQ(serviceOf(entry, "multi").commandArgs, Strings{"--flag"});
  // Two services reach this warning, e with an empty string and el with an empty list.
  EXPECT_EQ(
      std::count_if(entry.warnings.begin(), entry.warnings.end(),
                    [](const std::string& w) { return w.find("entrypoint is empty") != std::string::npos; }),
      2);
  EXPECT_FALSE(anyContains(entry.warnings, "not supported"));

  const Plan stops = Compose::parse(
      "services:\n  a:\n    image: x\n    stop_grace_period: 1m30s\n    stop_signal: SIGUSR1\n  b:\n    "
      "image: y\n    "
      "stop_grace_period: soonish\nvolumes:\n  keep: { external: true }\n  mine:\nnetworks:\n  theirs: { "
      "external: "
      "true }\n  ours:",
      "stops", std::nullopt, {});
  // The grace period is kept in whole seconds: 1m30s is 60 + 30.
  EXPECT_EQ(serviceOf(stops, "a").stopGracePeriod, 90);
  EXPECT_EQ(serviceOf(stops, "a").stopSignal, "SIGUSR1");
  // An exact count: the fixture holds an unreadable duration, but the stop keys and external
  // entries must not add warnings of their own.
  EXPECT_EQ(stops.warnings.size(), 1u);
  // External entries stay in the general lists and are marked in separate sets besides, so code
  // that creates or removes things has to consult both.
  EXPECT_EQ(stops.volumes, (Strings{"keep", "mine"}));
  EXPECT_EQ(stops.networks, (Strings{"ours", "theirs"}));
  EXPECT_EQ(stops.externalVolumes, std::set<std::string>{"keep"});
  EXPECT_EQ(stops.externalNetworks, std::set<std::string>{"theirs"});
}

}  // namespace
