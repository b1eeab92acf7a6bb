/*
 * Checks which build file is picked for a context directory, by laying out small directories under
 * a temporary root and asking the resolver about each. One test walks a table of layouts for
 * precedence and absence. The other resolves a relative context, which means changing the working
 * directory of the whole process and putting it back before any assertion can leave the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ContainerBuild/BuildFile.h"
#include "TestSupport.h"

namespace {

using ContainerBuild::BuildFile;
namespace fs = std::filesystem;

TEST(BuildFile, DockerfileThenContainerfileThenNone) {
  const testsupport::TemporaryDirectory root;
  for (const char* directory : {"both", "docker", "container", "neither", "dir-named-dockerfile/Dockerfile"})
    fs::create_directories(root / directory);
  for (const char* file :
       {"both/Dockerfile", "both/Containerfile", "docker/Dockerfile", "container/Containerfile"})
    std::ofstream(root / file) << "FROM scratch\n";
  struct Case {
    std::string context;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"both", "both/Dockerfile"},
      {"docker", "docker/Dockerfile"},
      {"container", "container/Containerfile"},
      {"neither", std::nullopt},
      {"missing", std::nullopt},
      // A directory of that name counts as present.
      {"dir-named-dockerfile", "dir-named-dockerfile/Dockerfile"},
  };
  for (const auto& c : cases) {
    const auto chosen = BuildFile::resolvePath((root / c.context).string());
    EXPECT_EQ(chosen, c.chosen ? std::optional<std::string>((root / *c.chosen).string()) : std::nullopt)
        << c.context;
  }
}

TEST(BuildFile, ARelativeContextGivesAnAbsolutePath) {
  const testsupport::TemporaryDirectory root;
  std::ofstream(root / "Containerfile") << "FROM scratch\n";
  const auto previous = fs::current_path();
  fs::current_path(root.path());
  const auto chosen = BuildFile::resolvePath(".");
  // Restored ahead of the ASSERT, which returns on failure and would leave later tests running
  // inside the temporary directory.
  fs::current_path(previous);
  ASSERT_TRUE(chosen);
  // The temporary root may be reached through a link, so the expected side is canonical;
  // lexically_normal folds a path such as root/./Containerfile.
  EXPECT_EQ(fs::path(*chosen).lexically_normal(), fs::canonical(root.path()) / "Containerfile");
}

}  // namespace
