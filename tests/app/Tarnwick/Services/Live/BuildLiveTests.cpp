// An image build through the application's build service against the real
// builder of the platform: a small Dockerfile on the busybox image from a TLS
// registry on 127.0.0.1; the built image lands in the platform's image store
// under the normalised reference, and no export directory is left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "FacadePlatform.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Build/BuildService.h"

namespace buildlivetests {

namespace fs = std::filesystem;

class BuildServiceLive : public facadetest::FacadePlatform {};

TEST_F(BuildServiceLive, ASmallDockerfileIsBuiltIntoTheImageStore) {
  start();
  // The application runs with the install root of the platform it chose:
  // the builder image that install carries is the one the builder runs.
  const testsupport::ScopedEnvironmentVariable installRoot(
      "CONTAINER_INSTALL_ROOT", fs::path(CONTAINER_EXECUTABLE).parent_path().parent_path().string());
  push("narvo/busybox:v1");
  const testsupport::TemporaryDirectoryOutsideTmp context;
  testsupport::writeFile(context.path() / "greeting.txt", "hello\n");
  testsupport::writeFile(context.path() / "Dockerfile",
                         "FROM " + reference("narvo/busybox:v1") + "\nCOPY greeting.txt /greeting.txt\n");
  std::vector<std::string> lines;
  const std::string built = BuildService::build({.contextDir = context.path().string(),
                                                 .dockerfilePath = (context.path() / "Dockerfile").string(),
                                                 .tag = reference("narvo/built"),
                                                 .buildArgs = {},
                                                 .labels = {"made-by=test"},
                                                 .noCache = false,
                                                 .pull = false,
                                                 .target = "",
                                                 .arch = VantrelOCI::Platform::current().architecture()},
                                                [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(built, reference("narvo/built:latest"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Connecting to builder…");
  EXPECT_EQ(lines.back(), "Loading built image…");
  EXPECT_TRUE(ContainerService::imageExists(built, {}));
  std::error_code ignored;
  EXPECT_TRUE(!fs::exists(appRoot_ / "builder", ignored) || fs::is_empty(appRoot_ / "builder"));
}

}  // namespace buildlivetests
