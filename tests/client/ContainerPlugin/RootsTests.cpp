#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ContainerPlugin/FilePath.h"
#include "ContainerPlugin/Roots.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

namespace fs = std::filesystem;
using namespace ContainerPlugin;

TEST(FilePath, ResolvesAgainstABaseAndNormalisesLexically) {
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  } cases[] = {
      {std::nullopt, "/default/x"},
      {"", "/default/x"},
      {"data/../state/", "/work/state"},
      {"/opt/x/./y/..", "/opt/x"},
      {"/opt//x///", "/opt/x"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"../../up", "/up"},
      {"a/b/../../..", "/"},
      {".", "/work"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilePath::resolve("/work", c.value, "/default/./y/../x/"), c.expected)
        << c.value.value_or("<absent>");

  EXPECT_EQ(FilePath::resolve("/work", std::nullopt), std::nullopt);
  EXPECT_EQ(FilePath::resolve("/work", std::string()), std::nullopt);
  EXPECT_EQ(FilePath::resolve("/w", std::string("logs")), fs::path("/w/logs"));
}

TEST(FilePath, LeadingParentComponentsOfARelativePathStay) {
  struct Case {
    fs::path input;
    fs::path expected;
  } cases[] = {
      {"../a", "../a"}, {"../../a/..", "../.."}, {"a/../..", ".."}, {"./a/./b/", "a/b"}, {"a/..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FilePath::lexicallyNormalized(c.input), c.expected) << c.input;
}

TEST(RootRules, DefaultsFollowTheDataHomeAndTheExecutable) {
  EXPECT_EQ(RootRules::applicationDefault(std::nullopt, "/home/u"),
            fs::path("/home/u/.local/share/com.veduv.container"));
  EXPECT_EQ(RootRules::applicationDefault("/data/", "/home/u"), fs::path("/data/com.veduv.container"));
  EXPECT_EQ(RootRules::applicationDefault("relative", "/home/u"),
            fs::path("/home/u/.local/share/com.veduv.container"));
  EXPECT_EQ(RootRules::installDefault("/usr/local/bin/container"), fs::path("/usr/local"));
  EXPECT_EQ(RootRules::installDefault("/A/X.app/Contents/MacOS/X"), fs::path("/A/X.app/Contents"));
}

TEST(PluginName, RuleAcceptsAndRejects) {
  for (const char* name : {"a.b", "..a", "net", "a b"}) EXPECT_NO_THROW(validatePluginName(name)) << name;
  const std::string rejected[] = {"", "a/b", "a/", "/a", ".", "..", std::string("a\0b", 3)};
  for (const auto& name : rejected) {
    try {
      validatePluginName(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, "invalid plugin name " + name);
    }
    EXPECT_THROW(PluginStateRoot{name}, VantrelError);
  }
}

TEST(PluginStateRoot, LiesUnderTheApplicationRoot) {
  EXPECT_EQ(PluginStateRoot("net").path(), ApplicationRoot::path() / "plugin-state" / "net");
  EXPECT_EQ(PluginStateRoot("net").plugin(), "net");
}

namespace {

struct Roots {
  std::string application, install, log;
};

// Runs the driver in `directory` with exactly the given extra variables (the
// three root variables are removed first).
std::vector<Roots> driverRoots(const fs::path& directory, const std::vector<std::string>& variables,
                               bool twice = false) {
  std::vector<std::string> argv = {"env",
                                   "-C",
                                   directory.string(),
                                   "-u",
                                   "CONTAINER_APP_ROOT",
                                   "-u",
                                   "CONTAINER_INSTALL_ROOT",
                                   "-u",
                                   "CONTAINER_LOG_ROOT"};
  argv.insert(argv.end(), variables.begin(), variables.end());
  argv.push_back(ROOTS_DRIVER);
  if (twice) argv.push_back("twice");
  const auto result = testsupport::runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  std::istringstream lines(result.standardOutput);
  std::vector<Roots> out;
  Roots roots;
  while (std::getline(lines, roots.application) && std::getline(lines, roots.install) &&
         std::getline(lines, roots.log))
    out.push_back(roots);
  return out;
}

}  // namespace

TEST(Roots, WorkedOutFromTheEnvironmentAndWorkingDirectory) {
  testsupport::TemporaryDirectory tmp;
  const fs::path work = fs::canonical(tmp.path());
  const fs::path driverInstall = fs::path(ROOTS_DRIVER).parent_path().parent_path();

  auto defaults = driverRoots(work, {"XDG_DATA_HOME=/xdg"});
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].application, "/xdg/com.veduv.container");
  EXPECT_EQ(defaults[0].install, driverInstall.string());
  EXPECT_EQ(defaults[0].log, "<none>");

  auto empty = driverRoots(work, {"XDG_DATA_HOME=/xdg", "CONTAINER_APP_ROOT=", "CONTAINER_LOG_ROOT="});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].application, "/xdg/com.veduv.container");
  EXPECT_EQ(empty[0].log, "<none>");

  auto set = driverRoots(work, {"CONTAINER_APP_ROOT=data/../state/", "CONTAINER_INSTALL_ROOT=/opt/x/./y/..",
                                "CONTAINER_LOG_ROOT=logs"});
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].application, (work / "state").string());
  EXPECT_EQ(set[0].install, "/opt/x");
  EXPECT_EQ(set[0].log, (work / "logs").string());
}

TEST(Roots, FixedAtFirstUse) {
  testsupport::TemporaryDirectory tmp;
  auto reads = driverRoots(tmp.path(), {"CONTAINER_APP_ROOT=/a", "CONTAINER_INSTALL_ROOT=/i"}, true);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].application, "/a");
  EXPECT_EQ(reads[1].install, "/i");
  EXPECT_EQ(reads[1].log, "<none>");
}
