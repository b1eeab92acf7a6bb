// Finding the compose file, substituting variables and reading .env files,
// on files in private temporary trees.
#include "ContainerPersistence/PathUtils.h"
#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

namespace fs = std::filesystem;
using Case = Compose::Error::Case;
using Names = std::vector<std::string>;

// Compares the paths as text after folding \".\" and \"..\", so neither has to exist. Symbolic
// links are not resolved, which is why both sides must be built from the same root.
bool samePath(const std::string& found, const fs::path& expected) {
  return fs::path(found).lexically_normal() == expected.lexically_normal();
}

// The value that an environment entry of a one-service text gets.
std::string interp(const std::string& value, const Compose::Environment& environment) {
  // The value lands inside a double-quoted YAML string, so it must not contain a double quote or a
  // backslash of its own.
  const auto plan = Compose::parse("services: {a: {image: alpine, environment: {V: \"" + value + "\"}}}", "t",
                                   std::nullopt, environment);
  const auto& arguments = plan.services.at(0).processArgs;
  const auto flag = std::find(arguments.begin(), arguments.end(), "--env");
  if (flag == arguments.end() || flag + 1 == arguments.end()) fail("no env arg for " + value);
  // The argument after the flag has the form \"V=value\"; dropping two characters leaves the
  // value, so \"V=x\" gives \"x\" and \"V=\" gives an empty text.
  return (flag + 1)->substr(2);
}

// Keeps a missing key apart from a key set to an empty value, which the checks treat as different
// results.
std::optional<std::string> valueOf(const Compose::Environment& environment, const std::string& key) {
  const auto found = environment.find(key);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

// Each line exercises one rule: comment, export prefix, both quote styles, empty value, spaces
// around key and value, and references to earlier keys. The last line has no equals sign and must
// be skipped without a warning.
const char* const dotenvFixture =
    "# dotenv fixture\nTAG=3.19\nexport EXPORTED=yes\nQUOTED=\"q value\"\nSINGLE='s value'\nEMPTY=\n  SPACED "
    " =  "
    "padded\nSHARED=dotenv\nA=1\nB=${A}2\nHOMEPATH=\"${HOME}/test\"\nHOMELITERAL='${HOME}/"
    "test'\nREF=${SHARED}\nnot "
    "a key-value line";

// Pairs that differ by one sign sit side by side: \":-\" also replaces an empty value, while \"-\"
// replaces only an unset one. PROC_ONLY and ABSENT_KEY have no value and take theirs from the
// environment, and $notakey stands where a mapping key goes.
const char* const interpolationFixture =
    "services:\n  app:\n    image: alpine:${TAG}\n    environment:\n      - PLAIN=$EXPORTED\n      - "
    "CURLY=${SHARED}\n      - LITERAL=$$HOME\n      - DEF=${MISSING:-fallback}\n      - "
    "COLON_EMPTY=${EMPTY:-fell}\n      - KEEP_EMPTY=${EMPTY-kept}\n      - GONE=${MISSING}${MISSING}\n      "
    "- "
    "PROC_ONLY\n      - ABSENT_KEY\n    command: [\"echo\", \"${EMPTY:-was-empty}\"]\nvolumes: { $notakey: }";

}  // namespace

// Files are added one by one and stay in place, and each new one must win or lose against those
// already there. The order of the steps is therefore part of the test.
void composeDiscovery() {
  TemporaryTree root("narvo-selftest-discover-");
  // The search starts two levels below the root, so files written to the root are found only by
  // climbing through the parents.
  const auto start = root.path() / "sub" / "dir";
  fs::create_directories(start);
  const std::string fixture = "services: {}\n";
  const auto discover = [&](const Compose::Environment& environment) {
    return Compose::discoverFile(start.string(), environment);
  };

  if (const auto found = discover({})) fail("unexpected compose file in empty tree: " + found->path);
  writeTextAtomically(root.path() / "docker-compose.yml", fixture);
  if (const auto found = discover({});
      !found || !samePath(found->path, root.path() / "docker-compose.yml") || found->warning)
    fail("parent docker-compose.yml not discovered");
  // Among the docker-compose names .yml wins over .yaml, the reverse of the plain compose names
  // tested further down, where compose.yaml wins.
  writeTextAtomically(root.path() / "docker-compose.yaml", fixture);
  if (const auto found = discover({}); !found || !samePath(found->path, root.path() / "docker-compose.yml"))
    fail("docker-compose.yml should beat docker-compose.yaml");
  writeTextAtomically(start / "compose.yml", fixture);
  if (const auto found = discover({}); !found || !samePath(found->path, start / "compose.yml"))
    fail("nested compose.yml should beat parent files");
  writeTextAtomically(start / "compose.yaml", fixture);
  if (const auto found = discover({});
      !found || !samePath(found->path, start / "compose.yaml") || !found->warning ||
      found->warning->find("both compose.yaml and compose.yml") == std::string::npos)
    fail("both-yaml warning missing");
  // This file is not created: the override is expected to return the given path as it stands,
  // without looking for the file and ahead of the compose files already present.
  const auto custom = (root.path() / "custom.yaml").string();
  if (const auto found = discover({{"COMPOSE_FILE", custom}}); !found || found->path != custom)
    fail("COMPOSE_FILE override not honored");
  // A relative override resolves against the directory where the search starts, not against the
  // root that holds the other custom path.
  if (const auto found = discover({{"COMPOSE_FILE", "custom.yaml"}});
      !found || !samePath(found->path, start / "custom.yaml"))
    fail("COMPOSE_FILE override not honored");
}

void composeInterpolationEdges() {
  // Ending the expression at the first closing brace would leave a stray one behind and give
  // \"x}\" instead of \"x\".
  if (interp("${VAR:-${OTHER}}", {{"VAR", "x"}}) != "x") fail("nested default corrupted a set value");
  // The default text is taken literally: even with OTHER set to \"o\" the result is the unexpanded
  // \"${OTHER}\".
  if (interp("${VAR:-${OTHER}}", {{"OTHER", "o"}}) != "${OTHER}")
    fail("unset nested default should stay literal");
  if (interp("${D:+--verbose}", {{"D", "1"}}) != "--verbose") fail(":+ operator wrong");
  if (!interp("${D:+--verbose}", {}).empty()) fail(":+ operator wrong");

  TemporaryTree files("narvo-selftest-xfile-");
  writeTextAtomically(files.path() / "a.env", "X=one\n");
  // X is defined in both files. Y must see the later definition, so the expected argument is
  // \"Y=two\", not \"Y=one\".
  writeTextAtomically(files.path() / "b.env", "X=two\nY=${X}\n");
  const auto plan = Compose::parse("services: {s: {image: alpine, env_file: [a.env, b.env]}}", "x",
                                   files.path().string(), {});
  const auto& arguments = plan.services.at(0).processArgs;
  if (std::find(arguments.begin(), arguments.end(), "Y=two") == arguments.end())
    fail("cross-file env_file precedence wrong: " + listText(arguments));

  TemporaryTree comments("narvo-selftest-cmt-");
  // A '#' after a space starts a comment even behind a closing quote. The single quotes keep $mn
  // literal, and the $USD inside the comment must not reach the value.
  writeTextAtomically(comments.path() / ".env", "PASS='k$mn' # login\nPRICE=10 # in $USD\n");
  const auto commented =
      Compose::effectiveEnvironment(comments.path().string(), std::nullopt, {}).environment;
  if (valueOf(commented, "PASS") != "k$mn" || valueOf(commented, "PRICE") != "10")
    fail("inline comment handling wrong: " + environmentText(commented));

  TemporaryTree crlf("narvo-selftest-crlf-");
  // A carriage return left on the line would become part of A's value and would hide the closing
  // quote of B.
  writeTextAtomically(crlf.path() / ".env", "A=plain\r\nB=\"quoted\"\r\n");
  const auto lines = Compose::effectiveEnvironment(crlf.path().string(), std::nullopt, {}).environment;
  if (valueOf(lines, "A") != "plain" || valueOf(lines, "B") != "quoted")
    fail("CRLF .env parsed wrong: " + environmentText(lines));
}

void composeDotenv() {
  TemporaryTree env("narvo-selftest-env-");
  TemporaryTree envalt("narvo-selftest-envalt-");
  writeTextAtomically(env.path() / ".env", dotenvFixture);

  // SHARED is also set in the file, to test which side wins; HOME is there for the file's ${HOME}
  // references.
  const Compose::Environment process{{"SHARED", "process"}, {"PROC_ONLY", "1"}, {"HOME", "/Users/tester"}};
  const auto [environment, warnings] =
      Compose::effectiveEnvironment(env.path().string(), std::nullopt, process);
  const Compose::Environment expected{{"TAG", "3.19"},       {"EXPORTED", "yes"}, {"QUOTED", "q value"},
                                      {"SINGLE", "s value"}, {"EMPTY", ""},       {"SPACED", "padded"},
                                      {"SHARED", "process"}, {"PROC_ONLY", "1"}};
  // Checks just the listed keys, so further entries such as A or HOME do not matter here.
  for (const auto& [key, value] : expected)
    if (valueOf(environment, key) != value)
      fail("effectiveEnvironment wrong: " + environmentText(environment));
  if (!warnings.empty()) fail("unexpected dotenv warnings: " + listText(warnings));
  // B is \"${A}2\" with A=1 from the line before, hence 12. REF resolves to \"process\" although
  // the file sets SHARED to \"dotenv\", because the process value also wins in references.
  const std::tuple<std::string, std::string, std::string> values[] = {
      {"B", "12", "dotenv self-reference wrong: "},
      {"HOMEPATH", "/Users/tester/test", "dotenv interpolation wrong: "},
      {"HOMELITERAL", "${HOME}/test", "single-quoted dotenv value was interpolated: "},
      {"REF", "process", "process-env-wins lookup wrong: "},
  };
  for (const auto& [key, value, message] : values)
    if (valueOf(environment, key) != value) fail(message + optionalText(valueOf(environment, key)));

  if (Compose::effectiveEnvironment(envalt.path().string(), std::nullopt, {{"A", "b"}}).environment !=
      Compose::Environment{{"A", "b"}})
    fail("absent default .env should yield the process env");
  // A missing default .env is accepted above, but a file named explicitly must exist.
  expectComposeError(
      [&] {
        Compose::effectiveEnvironment(env.path().string(), (envalt.path() / "nope.env").string(),
                                      ContainerPersistence::processEnvironment());
      },
      Case::envFileNotFound, [](const auto&) { return true; }, "missing explicit env file not rejected");
  writeTextAtomically(envalt.path() / "alt.env", "ONLY=here\n");
  // The directory still holds the large .env fixture, so equality with a single entry shows that
  // the explicit file replaces the default one and is not merged with it.
  if (Compose::effectiveEnvironment(env.path().string(), (envalt.path() / "alt.env").string(), {})
          .environment != Compose::Environment{{"ONLY", "here"}})
    fail("--env-file override wrong");

  TemporaryTree envreq("narvo-selftest-envreq-");
  writeTextAtomically(envreq.path() / ".env", "NEEDED=${MISSING:?must be set}\n");
  expectComposeError(
      [&] { Compose::effectiveEnvironment(envreq.path().string(), std::nullopt, {}); },
      Case::requiredVariable,
      [](const auto& error) { return error.name() == "MISSING" && error.other() == "must be set"; },
      ".env :? unset not rejected");

  // Uses the environment computed from the .env fixture above, so TAG is 3.19, SHARED is
  // \"process\" and EMPTY is set but empty.
  const auto plan = Compose::parse(interpolationFixture, "env", std::nullopt, environment);
  const auto& app = plan.services.at(0);
  if (app.image != "alpine:3.19") fail("image not interpolated: " + app.image);
  // ABSENT_KEY yields no argument at all, while GONE, made of two unset references, yields an
  // empty value. EMPTY gives \"fell\" with \":-\" and stays empty with \"-\".
  if (app.processArgs != Names{"--env", "PLAIN=yes", "--env", "CURLY=process", "--env", "LITERAL=$HOME",
                               "--env", "DEF=fallback", "--env", "COLON_EMPTY=fell", "--env",
                               "KEEP_EMPTY=", "--env", "GONE=", "--env", "PROC_ONLY=1"})
    fail("env interpolation wrong: " + listText(app.processArgs));
  if (app.commandArgs != Names{"echo", "was-empty"})
    fail("command not interpolated: " + listText(app.commandArgs));
  if (plan.volumes != Names{"$notakey"})
    fail("mapping keys must not be interpolated: " + listText(plan.volumes));
  // MISSING is used three times in the fixture, once with a default and twice in GONE, yet must be
  // named by exactly one warning.
  if (countContaining(plan.warnings, "\"MISSING\"") != 1 ||
      !anyContains(plan.warnings, "ABSENT_KEY is not set \u2014 omitted"))
    fail("interpolation warnings wrong: " + listText(plan.warnings));

  expectComposeError(
      [] {
        Compose::parse("services: {a: {image: \"x:${MISSING:?tag required}\"}}", "req", std::nullopt, {});
      },
      Case::requiredVariable,
      [](const auto& error) { return error.name() == "MISSING" && error.other() == "tag required"; },
      ":? unset not rejected");
  expectComposeError(
      [] {
        // With the colon, a variable that is set but empty is refused just like an unset one.
        Compose::parse("services: {a: {image: \"x${EMPTY:?must not be empty}\"}}", "req2", std::nullopt,
                       {{"EMPTY", ""}});
      },
      Case::requiredVariable, [](const auto& error) { return error.name() == "EMPTY"; },
      ":? set-but-empty not rejected");
  // Without the colon only an unset variable is refused, so the empty value is inserted and \"x\"
  // and \"y\" join to \"xy\".
  const auto accepted =
      Compose::parse("services: {a: {image: \"x${EMPTY?err}y\"}}", "q", std::nullopt, {{"EMPTY", ""}});
  if (accepted.services.at(0).image != "xy") fail("? should accept a set-but-empty variable");
}

}  // namespace SelfTest::Checks
