// `narvo build` against the real platform and its builder: an image built
// from a Dockerfile on the busybox test image, then run.
#include <gtest/gtest.h>

#include "NarvoPlatform.h"

namespace buildmodetests {

// Pushes the busybox image to the suite's registry, pulls it through the platform, builds a second
// image on it and reads the copied file back from a container of the result, so that the build is
// judged by what it makes and not just by its report. A last build from a folder that does not
// exist checks the failure status and line.
class BuildMode : public narvoplatform::NarvoPlatform {};

TEST_F(BuildMode, BuildsAnImageThatRuns) {
  push("narvo/busybox:v1");
  const auto base = reference("narvo/busybox:v1");
  startPlatform();
  // A fatal assertion in startPlatform returns from that function alone, so the test must look for
  // it and end here.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(narvo({"pull", base}).exitStatus, 0);
  const testsupport::TemporaryDirectoryOutsideTmp folder;
  const auto context = folder.path();
  testsupport::writeFile(context / "greeting", "built by narvo\n");
  testsupport::writeFile(context / "Containerfile", "FROM " + base + "\nCOPY greeting /greeting\n");

  const auto built = narvo({"build", "-t", "narvo-test/built:v1", "-f", (context / "Containerfile").string(),
                            "--no-cache", context.string()});
  ASSERT_EQ(built.exitStatus, 0) << describe(built);
  const auto lines = testsupport::linesOf(built.standardOutput);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("build: ok — ")) << built.standardOutput;
  EXPECT_NE(lines.back().find("narvo-test/built:v1"), std::string::npos) << lines.back();

  const auto ran = narvo({"run", "--rm", "-q", "narvo-test/built:v1", "cat", "/greeting"});
  EXPECT_EQ(ran.exitStatus, 0) << describe(ran);
  EXPECT_EQ(ran.standardOutput, "built by narvo\n");

  const auto broken = narvo({"build", "-t", "narvo-test/broken:v1", (home_ / "nowhere").string()});
  EXPECT_EQ(broken.exitStatus, 1);
  EXPECT_TRUE(broken.standardError.starts_with("build failed: ")) << broken.standardError;
}

}  // namespace buildmodetests
