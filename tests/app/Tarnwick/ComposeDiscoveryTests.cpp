/*
 * Checks how discoverFile finds a compose file by climbing from a start directory to the root, and
 * how a COMPOSE_FILE entry in the environment argument replaces that climb. The first test adds
 * entries to one temporary tree step by step, and each must outrank those already there, so the
 * order of the touch calls carries the test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tarnwick/Compose/ComposeFiles.h"
#include "TestSupport.h"

namespace {

using Compose::discoverFile;

void touch(const std::filesystem::path& path) {
  std::ofstream(path) << "services: {}\n";
}

TEST(ComposeDiscovery, WalksUpToTheRootAndPrefersTheNearestFile) {
  testsupport::TemporaryDirectory root;
  const auto start = root / "sub/dir";
  std::filesystem::create_directories(start);

  // Nothing from the start up to "/" (the walk reaches the root itself).
  if (auto found = discoverFile(start, {})) {
    // A compose file above the temporary directory would answer the climb on this machine, so the
    // test is skipped instead of failing.
    GTEST_SKIP() << "an ancestor of the temporary directory holds " << found->path;
  }

  touch(root / "docker-compose.yaml");
  EXPECT_EQ(discoverFile(start, {})->path, (root / "docker-compose.yaml").string());
  // In the same directory docker-compose.yml outranks docker-compose.yaml, and that pair raises no
  // warning, unlike the compose.yaml pair below.
  touch(root / "docker-compose.yml");
  auto found = discoverFile(start, {});
  EXPECT_EQ(found->path, (root / "docker-compose.yml").string());
  EXPECT_EQ(found->warning, std::nullopt);

  std::filesystem::create_directory(start / "compose.yml");  // any kind of entry counts
  EXPECT_EQ(discoverFile(start, {})->path, (start / "compose.yml").string());

  touch(start / "compose.yaml");
  found = discoverFile(start, {});
  EXPECT_EQ(found->path, (start / "compose.yaml").string());
  EXPECT_EQ(found->warning,
            "both compose.yaml and compose.yml exist in " + start.string() + " — using compose.yaml");

  // A relative, unstandardised start is taken against the current directory.
  const auto saved = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back before the expectation
  // is checked.
  std::filesystem::current_path(root / "sub");
  found = discoverFile("./dir/../dir", {});
  std::filesystem::current_path(saved);
  EXPECT_EQ(found->path, (start / "compose.yaml").string());
}

TEST(ComposeDiscovery, ComposeFileOverridesTheSearch) {
  testsupport::TemporaryDirectory root;
  touch(root / "compose.yaml");
  const std::string start = root.path().string();
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"custom.yaml", start + "/custom.yaml"},
      {"/elsewhere/x.yml", "/elsewhere/x.yml"},
      {"../up/./x.yml", root.path().parent_path().string() + "/up/x.yml"},
      {"a.yml:b.yml", start + "/a.yml:b.yml"},
      {"a.yml,b.yml", start + "/a.yml,b.yml"},
  };
  for (const auto& c : cases) {
    const auto found = discoverFile(start, {{"COMPOSE_FILE", c.value}});
    ASSERT_TRUE(found) << c.value;
    EXPECT_EQ(found->path, c.expected);
    EXPECT_EQ(found->warning, std::nullopt);
  }
  EXPECT_EQ(discoverFile(start, {{"COMPOSE_FILE", ""}})->path, start + "/compose.yaml");

  // "~" is the home directory (a private one here).
  testsupport::ScopedEnvironmentVariable home("HOME", (root / "home").string());
  EXPECT_EQ(discoverFile(start, {{"COMPOSE_FILE", "~/c.yml"}})->path, (root / "home/c.yml").string());
  EXPECT_EQ(discoverFile(start, {{"COMPOSE_FILE", "~"}})->path, (root / "home").string());
}

}  // namespace
