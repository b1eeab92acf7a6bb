// Importing a compose file picked in the application: the project named by
// its folder, its .env applied under the process environment, the services
// without a profile kept with their equivalent commands, and every failure a
// "compose import" error.
#include <gtest/gtest.h>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeImport.h"
#include "TestSupport.h"

namespace composeimporttests {

// The fixture project copied into `<temporary>/<folder>`; the compose file's
// path.
std::filesystem::path copiedProject(const testsupport::TemporaryDirectory& directory,
                                    const std::string& folder) {
  // The folder name is chosen by the caller because it becomes the project name when the compose
  // file has none. Working on a copy also lets a test rewrite the file without touching the
  // fixture.
  const auto target = directory / folder;
  std::filesystem::create_directories(target);
  std::filesystem::copy(composetest::fixturePath("import"), target, std::filesystem::copy_options::recursive);
  return target / "compose.yaml";
}

// Plays the part of the file dialog: the picker returns the given path, and std::nullopt stands
// for a user who cancels.
ComposeImport::FilePicker picking(std::optional<std::filesystem::path> path) {
  return [path] { return path; };
}

// Unwraps a result that should be a plan. On a cancelled pick or an error it records a failure and
// returns an empty plan, so the test carries on without reading a missing value. The reference
// otherwise points into the argument, so the result must outlive it; callers keep it in a local or
// use the plan within the same expression.
const Compose::Plan& planOf(const std::optional<ComposeImport::Result>& result) {
  // Static, so that the returned reference stays valid after the call.
  static const Compose::Plan none;
  if (!result) {
    ADD_FAILURE() << "nothing imported";
    return none;
  }
  if (const auto* error = std::get_if<CLIError>(&*result)) {
    ADD_FAILURE() << error->message;
    return none;
  }
  return std::get<Compose::Plan>(*result);
}

// Returns nullopt for a cancelled pick as well as for a plan, so it cannot tell these two apart;
// the cancelling test checks the result directly.
std::optional<CLIError> failureOf(const std::optional<ComposeImport::Result>& result) {
  if (!result || !std::holds_alternative<CLIError>(*result)) return std::nullopt;
  return std::get<CLIError>(*result);
}

// Gives each test its own directory and controls three variables of the real process environment.
// pickAndParse takes no environment argument, so a value set on the developer's machine would
// otherwise outrank the copied .env and change the expected commands.
class ComposeImportFile : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory directory_;
  testsupport::ScopedEnvironmentVariable password_{"DB_PASSWORD", std::nullopt};
  testsupport::ScopedEnvironmentVariable nginx_{"NGINX_TAG", std::nullopt};
  testsupport::ScopedEnvironmentVariable api_{"API_TAG", std::nullopt};
};

TEST_F(ComposeImportFile, ARealWorldFileBecomesThePlanOfItsServicesWithoutProfile) {
  const auto result = ComposeImport::pickAndParse(picking(copiedProject(directory_, "shop")));
  // plan refers into result, which therefore has to stay a named local for the rest of the test.
  const auto& plan = planOf(result);
  EXPECT_EQ(plan.project, "shop");
  // The order is the start order, not an alphabetical one: migrate comes before api, which waits
  // for it.
  EXPECT_EQ(composetest::serviceNames(plan), (composetest::Strings{"db", "migrate", "api", "web"}));
  // The fifth service is adminer, which its profile keeps out of services but not out of
  // allServices.
  EXPECT_EQ(plan.allServices.size(), 5u);
  EXPECT_EQ(plan.volumes, composetest::Strings{"dbdata"});
  ASSERT_FALSE(plan.warnings.empty());
  EXPECT_EQ(plan.warnings.back(),
            "service adminer requires profile debug \u2014 import via CLI --profile debug");

  EXPECT_EQ(composetest::serviceOf(plan, "web").cliPreview(),
            "container run --detach --name shop-web --publish 8080:80 --label com.narvo.compose.project=shop "
            "nginx:1.27");
  // No process value is set here, so the password inside DATABASE_URL is the one from the copied
  // .env file.
  EXPECT_EQ(composetest::serviceOf(plan, "api").cliPreview(),
            "container run --detach --name shop-api --label com.narvo.compose.project=shop "
            "--env DATABASE_URL=postgres://shop:from-env-file@db:5432/shop --env LOG_LEVEL=info "
            "registry.example.com/shop/api:2.4.1");
  EXPECT_EQ(composetest::serviceOf(plan, "migrate").commandArgs,
            (composetest::Strings{"./migrate", "--yes"}));
  const auto& db = composetest::serviceOf(plan, "db");
  ASSERT_TRUE(db.healthcheck);
  EXPECT_EQ(db.healthcheck->retries, 10);
  EXPECT_EQ(composetest::serviceOf(plan, "api").dependsOn,
            (std::map<std::string, Compose::DependsCondition>{
                {"db", Compose::DependsCondition::healthy},
                {"migrate", Compose::DependsCondition::completedSuccessfully}}));
}

TEST_F(ComposeImportFile, TheProcessEnvironmentWinsOverTheEnvFile) {
  // This local guard is destroyed before the fixture's password_, so the two overrides of
  // DB_PASSWORD unwind in reverse order.
  testsupport::ScopedEnvironmentVariable password("DB_PASSWORD", "from-process");
  const auto result = ComposeImport::pickAndParse(picking(copiedProject(directory_, "shop")));
  EXPECT_EQ(composetest::serviceOf(planOf(result), "db").processArgs,
            (composetest::Strings{"--env", "POSTGRES_PASSWORD=from-process"}));
}

TEST_F(ComposeImportFile, TheFilesOwnNameWinsAndAFolderNameMustBeValid) {
  // The blank makes the folder name invalid as a project name, and the file does not declare a
  // name of its own yet.
  const auto path = copiedProject(directory_, "my shop");
  // The parse error comes back as a CLIError value in the result; pickAndParse does not let it
  // escape as an exception.
  const auto failure = failureOf(ComposeImport::pickAndParse(picking(path)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->command, "compose import");
  EXPECT_EQ(failure->exitCode, -1);
  EXPECT_NE(failure->message.find("my shop"), std::string::npos) << failure->message;

  // With a name line put in front, the same file in the same folder imports, so the folder name is
  // not checked once the file names the project.
  testsupport::writeFile(path, "name: store\n" + testsupport::readFile(path));
  EXPECT_EQ(planOf(ComposeImport::pickAndParse(picking(path))).project, "store");
}

TEST_F(ComposeImportFile, CancellingImportsNothingAndUnreadableFilesFail) {
  // Cancelling gives no result at all, which keeps it distinct from a failure, where the result
  // holds a CLIError.
  EXPECT_FALSE(ComposeImport::pickAndParse(picking(std::nullopt)));
  const auto missing =
      failureOf(ComposeImport::pickAndParse(picking(directory_ / "absent" / "compose.yaml")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->command, "compose import");
}

TEST(ComposeImportText, ADependencyOnAProfiledServiceFailsTheImport) {
  const std::string text =
      "services:\n"
      "  web:\n    image: busybox\n    depends_on: [debug]\n"
      "  debug:\n    image: busybox\n    profiles: [dev]\n";
  // parseFiltered throws Compose::Error itself, unlike pickAndParse. The failure arises because
  // web needs debug, whose profile dev is not active, and the import has no way to switch it on.
  const auto error = composetest::errorOf([&] { ComposeImport::parseFiltered(text, "p", "/srv/p", {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Compose::Error::Case::inactiveProfile);

  // Nothing depends on debug here, so it is left out with a warning. It has the profiles dev and
  // x, and the warning names the first.
  const std::string independent =
      "services:\n  web:\n    image: busybox\n  debug:\n    image: busybox\n    profiles: [dev, x]\n";
  const auto plan = ComposeImport::parseFiltered(independent, "p", "/srv/p", {});
  EXPECT_EQ(composetest::serviceNames(plan), composetest::Strings{"web"});
  EXPECT_EQ(plan.warnings,
            composetest::Strings{"service debug requires profile dev \u2014 import via CLI --profile dev"});
}

}  // namespace composeimporttests
