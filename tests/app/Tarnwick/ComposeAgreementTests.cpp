// Our reading of compose files against the Debian compose tool's own
// (`docker-compose config`, which only reads and prints, never runs a
// container): the same fixtures, the same environment, the same facts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeFiles.h"
#include "TestSupport.h"

namespace {

using namespace composetest;
using nlohmann::json;

std::string agreeDir() {
  return fixturePath("agree");
}

// The copy is recursive because some cases live in subfolders with files beside them. Working on a
// copy also lets a test write its own compose file without touching the fixtures.
void copyFixtures(const std::filesystem::path& to) {
  std::filesystem::copy(agreeDir(), to, std::filesystem::copy_options::recursive);
}

// Pairing flags with values is a method of ServicePlan, so a bare argument list is lent to an
// empty plan. This way the process and resource arguments are read by the same rule as the
// management ones.
std::vector<std::string> pairedIn(const std::vector<std::string>& args, const std::string& flag) {
  Compose::ServicePlan holder;
  holder.managementArgs = args;
  return holder.paired(flag);
}

// For a flag given more than once the last value counts, and an absent flag gives nullopt, which
// becomes null in the facts.
std::optional<std::string> onlyValue(const std::vector<std::string>& args, const std::string& flag) {
  const auto values = pairedIn(args, flag);
  if (values.empty()) return std::nullopt;
  return values.back();
}

// Turns a planned service into the JSON that the facts script prints for the outside tool. The two
// are compared as whole values, so a key added, renamed or reshaped here needs the same change in
// the script.
json factsOf(const Compose::ServicePlan& service) {
  json env = json::object();
  for (const auto& pair : pairedIn(service.processArgs, "--env")) {
    // Splits at the first equals sign only, so A=b=c gives the name A and the value b=c. If a name
    // occurs twice, the later value stays.
    const auto equals = pair.find('=');
    env[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  auto networks = service.paired("--network");
  // Networks are sorted so that their order does not count as a difference. Ports and mounts are
  // left as they come, so their order has to agree.
  std::sort(networks.begin(), networks.end());
  json depends = json::object();
  for (const auto& [name, condition] : service.dependsOn) depends[name] = Compose::rawValue(condition);
  // Stays null when the service has no healthcheck, which differs from one with empty fields. The
  // same holds for build below.
  json healthcheck = nullptr;
  if (service.healthcheck) {
    const auto& h = *service.healthcheck;
    healthcheck = {{"test", h.test},       {"shellForm", h.shellForm}, {"interval", h.interval},
                   {"timeout", h.timeout}, {"retries", h.retries},     {"startPeriod", h.startPeriod}};
  }
  json build = nullptr;
  if (service.build) {
    // A copy, so that sorting does not disturb the plan it was taken from.
    auto args = service.build->args;
    std::sort(args.begin(), args.end());
    build = {{"context", service.build->context},
             {"dockerfile", service.build->dockerfile},
             {"tag", service.build->tag},
             {"args", args}};
  }
  auto optional = [](const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
  };
  const auto entrypoint = service.paired("--entrypoint");
  return {
      {"image", service.image},
      {"name", service.name},
      {"env", env},
      {"entrypoint", entrypoint},
      {"command", service.commandArgs},
      {"user", optional(onlyValue(service.processArgs, "--user"))},
      {"workdir", optional(onlyValue(service.processArgs, "--workdir"))},
      {"publish", service.paired("--publish")},
      {"mounts", service.paired("--mount")},
      {"networks", networks},
      {"dependsOn", depends},
      {"healthcheck", healthcheck},
      {"profiles", service.profiles},
      {"stopGracePeriod", service.stopGracePeriod ? json(*service.stopGracePeriod) : json(nullptr)},
      {"stopSignal", optional(service.stopSignal)},
      {"cpus", optional(onlyValue(service.resourceArgs, "--cpus"))},
      {"memory", optional(onlyValue(service.resourceArgs, "--memory"))},
      {"build", build},
  };
}

// Runs both readers on a private copy of the fixtures. theirs and ours take the same file,
// environment and optional env file, so a difference between their results lies in the reading.
class ComposeAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("docker-compose")) {
      // Skipping in SetUp returns at once and keeps the test body from running, so nothing is
      // copied and no tool is called.
      GTEST_SKIP() << "docker-compose is not installed (scripts/dependencies.txt lists it)";
    }
    copyFixtures(directory_.path() / "p");
  }

  // Both readers get this same string, so relative paths resolve against the same folder. For
  // build/compose.yaml it is the build folder inside the copy, not the top of the copy.
  std::string projectDir(const std::string& file) const {
    return (directory_.path() / "p" / std::filesystem::path(file).parent_path()).lexically_normal().string();
  }

  // Runs the outside tool in an empty environment but for `environment`, and
  // returns its status, its facts (when it succeeded) and its messages.
  testsupport::CommandResult theirs(const std::string& file, const Compose::Environment& environment,
                                    const std::optional<std::string>& envFile) {
    // PATH is passed on so that the program can still be found. HOME points into the temporary
    // directory, which keeps the user's own settings out of the result.
    std::vector<std::string> argv = {"env", "-i", "PATH=" + std::string(std::getenv("PATH")),
                                     "HOME=" + (directory_.path() / "home").string()};
    for (const auto& [name, value] : environment) argv.push_back(name + "=" + value);
    // The fixed project name matches the one that ours passes to parse, so names derived from the
    // project agree.
    argv.insert(argv.end(), {"docker-compose", "-f", (directory_.path() / "p" / file).string(),
                             "--project-directory", projectDir(file), "-p", "demo"});
    // Has to be added before the subcommand, because it is an option of the tool itself.
    if (envFile) argv.insert(argv.end(), {"--env-file", (directory_.path() / "p" / *envFile).string()});
    argv.push_back("config");
    auto result = testsupport::runCommand(argv);
    // A refusal is returned with the tool's own status and messages. The facts script would have
    // no configuration to read.
    if (result.exitStatus != 0) return result;
    auto facts = testsupport::runCommand(
        {"python3", std::string(COMPOSE_FIXTURES_DIR) + "/../../compose_config_facts.py", "demo"},
        result.standardOutput);
    // Joined so that a failed assertion shows the messages of both programs.
    facts.standardError = result.standardError + facts.standardError;
    return facts;
  }

  Compose::Plan ours(const std::string& file, const Compose::Environment& environment,
                     const std::optional<std::string>& envFile) {
    const std::string dir = projectDir(file);
    // The env file and the given variables are merged first, because parse takes one finished
    // environment for its substitutions. An exception from here on is left to the caller, which
    // the refusal tests expect.
    const auto effective = Compose::effectiveEnvironment(
        dir, envFile ? std::optional((directory_.path() / "p" / *envFile).string()) : std::nullopt,
        environment);
    const auto text = Compose::readTextFile((directory_.path() / "p" / file).string());
    return Compose::parse(*text, "demo", dir, effective.environment);
  }

  testsupport::TemporaryDirectory directory_;
};

struct AgreementCase {
  // Relative to the copied fixtures folder, as is envFile.
  std::string file;
  Compose::Environment environment;
  std::optional<std::string> envFile;
};

class ComposeAgreementOnFile : public ComposeAgreement,
                               public ::testing::WithParamInterface<AgreementCase> {};

TEST_P(ComposeAgreementOnFile, SameFacts) {
  const AgreementCase& c = GetParam();
  const auto outside = theirs(c.file, c.environment, c.envFile);
  // Fatal, since without a successful run there is no JSON to parse.
  ASSERT_EQ(outside.exitStatus, 0) << outside.standardError;
  const json expected = json::parse(outside.standardOutput);
  const Compose::Plan plan = ours(c.file, c.environment, c.envFile);

  // Equal counts together with the lookup of each planned service below also catch a service that
  // only the outside tool found.
  ASSERT_EQ(plan.services.size(), expected["services"].size());
  for (const auto& service : plan.services) {
    // Checked first because indexing a JSON object with a missing key would insert a null there,
    // and the comparison would then report a misleading difference.
    ASSERT_TRUE(expected["services"].contains(service.service)) << service.service;
    EXPECT_EQ(factsOf(service), expected["services"][service.service]) << service.service;
  }
  const auto& top = expected["top"];
  EXPECT_EQ(json(plan.volumes), top["volumes"]);
  EXPECT_EQ(json(plan.networks), top["networks"]);
  EXPECT_EQ(json(plan.externalVolumes), top["externalVolumes"]);
  EXPECT_EQ(json(plan.externalNetworks), top["externalNetworks"]);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ComposeAgreementOnFile,
    ::testing::Values(AgreementCase{"basics.yaml", {}, std::nullopt},
                      AgreementCase{"interpolation.yaml", {{"SHARED", "process"}}, "interpolation.env"},
                      AgreementCase{"ports.yaml", {}, std::nullopt},
                      AgreementCase{"volumes.yaml", {}, std::nullopt},
                      AgreementCase{"depends.yaml", {}, std::nullopt},
                      AgreementCase{"networks.yaml", {}, std::nullopt},
                      AgreementCase{"build/compose.yaml", {}, std::nullopt},
                      AgreementCase{"envfile/compose.yaml", {}, std::nullopt},
                      AgreementCase{"anchors.yaml", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<AgreementCase>& info) {
      // GoogleTest allows only letters, digits and underscores in a test name, so
      // build/compose.yaml becomes build_compose_yaml. The names must also differ from each other,
      // which holds as each case has its own file.
      std::string name = info.param.file;
      for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

class ComposeAgreementOnRefusal : public ComposeAgreement,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(ComposeAgreementOnRefusal, BothRefuse) {
  const auto path = directory_.path() / "p" / "refused.yaml";
  // The stream is a temporary that closes at the end of this statement, so the whole text is on
  // disk before either reader opens it.
  std::ofstream(path) << GetParam();
  EXPECT_NE(theirs("refused.yaml", {}, std::nullopt).exitStatus, 0);
  EXPECT_ANY_THROW(ours("refused.yaml", {}, std::nullopt));
}

// In order: a dependency cycle, an unknown dependency, a name with a blank, a service without
// image or build, a list at the top level, a missing env file, a required variable that is unset,
// no services, and broken YAML. Each should hold just one mistake, so that both sides refuse for
// the same reason.
INSTANTIATE_TEST_SUITE_P(
    Texts, ComposeAgreementOnRefusal,
    ::testing::Values("services: {a: {image: x, depends_on: [b]}, b: {image: y, depends_on: [a]}}",
                      "services: {a: {image: x, depends_on: [ghost]}}",
                      "services: {\"bad name\": {image: x}}", "services: {a: {environment: [A=1]}}", "- a\n",
                      "services: {a: {image: x, env_file: nope.env}}",
                      "services: {a: {image: \"x:${MISSING:?tag required}\"}}", "services: {}\n",
                      "services: {a: [}\n"));

}  // namespace
