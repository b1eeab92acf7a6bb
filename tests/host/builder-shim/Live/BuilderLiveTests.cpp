// `container build` and the `builder` commands as a user runs them, against
// the real platform: the builder container from the install's builder image,
// builds of small Dockerfiles on a busybox image of a registry on 127.0.0.1
// (pulled into the host's store first, so the builder gets it through the
// client), and their results read back by outside tools. After every test no
// container, platform process or folder of it is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BusyboxImage.h"
#include "LivePlatform.h"
#include "RegistryFixture.h"
#include "SandboxFixture.h"
#include "TestSupport.h"

namespace builderlivetests {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::contains;

class LiveBuilds : public testsupport::LivePlatform {
 protected:
  // A skip returns before the platform starts, but GoogleTest still calls TearDown, which is why
  // the work there depends on started_.
  void SetUp() override {
    if (!fs::exists(fs::path(CONTAINER_INSTALL_ROOT) / "share" / "container" / "builder-image.tar"))
      GTEST_SKIP() << "the install carries no builder-image.tar";
    LivePlatform::SetUp();
    if (started_) pullImage();
  }

  // The order matters: delete the builder, report any container still listed, and only then sweep,
  // since sweeping first would hide what a test left behind.
  void TearDown() override {
    if (started_) {
      // This must succeed without a builder too, as the start and stop test has already deleted
      // its own. The force option covers tests that leave the builder running.
      const auto deleted = container({"builder", "delete", "--force"});
      EXPECT_EQ(deleted.exitStatus, 0) << describe(deleted);
      // Nothing the test made may outlive it.
      const auto left = container({"ls", "-a", "-q"});
      EXPECT_EQ(left.standardOutput, "") << describe(left);
      // Clears whatever the check above has just reported, so one test's leftovers do not also
      // fail the next.
      container({"delete", "--all", "--force"});
      EXPECT_EQ(sandboxes_->leftoversAfterWaiting(), std::vector<std::string>{});
      // With an error code, a missing builder folder gives an empty iteration instead of an
      // exception, so a test that never built anything passes.
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(appRoot_ / "builder", ignored))
        ADD_FAILURE() << "a build left " << entry.path();
    }
    // Comes last because the steps above still send commands to the platform.
    LivePlatform::TearDown();
  }

  // A build context of the files (relative path to content) in its own folder.
  fs::path context(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path directory = scratch_ / name;
    for (const auto& [path, content] : files) {
      // Lets a file name contain folders. The context folder itself also comes into being here, so
      // an empty map would return a path that does not exist.
      fs::create_directories((directory / path).parent_path());
      testsupport::writeFile(directory / path, content);
    }
    return directory;
  }

  // The options go before the context folder, as in "build --progress plain -t t1 <folder>". The
  // result is returned unchecked because some tests expect the build to fail.
  CommandResult build(const fs::path& contextDirectory, const std::vector<std::string>& options) {
    std::vector<std::string> line{"build", "--progress", "plain"};
    line.insert(line.end(), options.begin(), options.end());
    line.push_back(contextDirectory.string());
    return container(line);
  }

  CommandResult runImage(const std::string& image, const std::vector<std::string>& process) {
    // With --rm the container goes when its process ends, so it does not show up in TearDown's
    // listing. Turning progress off keeps the output down to what the process prints.
    std::vector<std::string> line{"run",        "--rm", "--network", "none",
                                  "--progress", "none", "--kernel",  sandboxes_->kernel().string(),
                                  image};
    // An empty process adds nothing after the image name, and the image's own CMD runs.
    line.insert(line.end(), process.begin(), process.end());
    return container(line);
  }

  // A two-stage Dockerfile: the first stage writes a file from an argument
  // and an environment variable, the final stage copies it and the context.
  std::string twoStageDockerfile() const {
    // /file reads "hi world" by default and "hello world" when the build passes GREETING=hello,
    // which tells a test whether the argument arrived. COPY takes the whole context, so the
    // Dockerfile itself also ends up in /app.
    return "FROM " + image() +
           " AS first\n"
           "ARG GREETING=hi\n"
           "ENV WHO=world\n"
           "RUN echo \"$GREETING $WHO\" > /file\n"
           "FROM " +
           image() +
           "\n"
           "COPY --from=first /file /file\n"
           "WORKDIR /app\n"
           "COPY . /app/\n"
           "LABEL purpose=test\n"
           "CMD [\"cat\", \"/file\"]\n";
  }

  // Holds the contexts and the exported archives and folders of one test.
  testsupport::TemporaryDirectory scratch_;
};

TEST_F(LiveBuilds, TheBuilderStartsShowsItselfStopsAndGoes) {
  EXPECT_EQ(container({"builder", "status"}).standardOutput, "builder is not running\n");
  const auto started = container({"builder", "start"});
  ASSERT_EQ(started.exitStatus, 0) << describe(started);

  const auto table = container({"builder", "status"});
  const auto rows = testsupport::linesOf(table.standardOutput);
  // One heading and one builder. This is an ASSERT because the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u) << describe(table);
  // rfind with position 0 looks only at the start of the row, so a result of 0 means the row
  // begins with this text.
  EXPECT_EQ(rows[0].rfind("ID ", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("buildkit ", 0), 0u) << rows[1];
  EXPECT_TRUE(contains(rows[1], "running")) << rows[1];
  const auto structured = container({"builder", "status", "--format", "json"});
  const auto record = json::parse(structured.standardOutput).at(0);
  EXPECT_EQ(record.at("status").at("state"), "running");
  EXPECT_EQ(record.at("configuration").at("initProcess").at("executable"),
            "/usr/local/bin/container-builder-shim");
  EXPECT_EQ(container({"builder", "status", "-q"}).standardOutput, "buildkit\n");

  // Refused while the builder runs, and the refusal must leave it running for the stop that
  // follows.
  const auto refused = container({"builder", "delete"});
  EXPECT_NE(refused.exitStatus, 0) << describe(refused);
  EXPECT_TRUE(contains(refused.standardError, "BuildKit container is not stopped, use --force to override"))
      << describe(refused);
  const auto stopped = container({"builder", "stop"});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  // A stopped builder is still listed as such; "builder is not running" is what status prints when
  // there is none, before the start and after the delete.
  EXPECT_TRUE(contains(container({"builder", "status"}).standardOutput, "stopped"));
  const auto deleted = container({"builder", "delete"});
  EXPECT_EQ(deleted.exitStatus, 0) << describe(deleted);
  EXPECT_EQ(container({"builder", "status"}).standardOutput, "builder is not running\n");
}

TEST_F(LiveBuilds, ATwoStageBuildGivesARunnableImage) {
  const auto directory = context("two-stage", {{"Dockerfile", twoStageDockerfile()},
                                               {".dockerignore", "secret.txt\n"},
                                               {"kept.txt", "kept\n"},
                                               {"secret.txt", "do not ship\n"}});
  const auto built = build(directory, {"-t", "t1", "--build-arg", "GREETING=hello"});
  ASSERT_EQ(built.exitStatus, 0) << describe(built);
  // Standard output must be exactly the image name, completed with the tag "latest", so plain
  // progress may not be mixed into it.
  EXPECT_EQ(built.standardOutput, "t1:latest\n") << describe(built);

  const auto file = runImage("t1", {"cat", "/file"});
  EXPECT_EQ(file.exitStatus, 0) << describe(file);
  EXPECT_EQ(file.standardOutput, "hello world\n");
  // The image's own command, working directory and the context without
  // what the ignore file names.
  const auto listing = runImage("t1", {"sh", "-c", "pwd; ls -a /app | sort"});
  // The order is by ASCII value: the dot names, then "D", then "k". The first line is pwd, which
  // comes from WORKDIR. The missing secret.txt is the ignore file at work.
  EXPECT_EQ(listing.standardOutput, "/app\n.\n..\n.dockerignore\nDockerfile\nkept.txt\n")
      << describe(listing);
  EXPECT_EQ(runImage("t1", {}).standardOutput, "hello world\n");
  const auto inspected = container({"image", "inspect", "t1"});
  EXPECT_TRUE(contains(inspected.standardOutput, "\"purpose\"")) << describe(inspected);

  // The second build of the same context takes its steps from the cache.
  const auto again = build(directory, {"-t", "t1", "--build-arg", "GREETING=hello"});
  EXPECT_EQ(again.exitStatus, 0) << describe(again);
  // The two streams are joined because the test does not care which one carries the cache message.
  EXPECT_TRUE(contains(again.standardError + again.standardOutput, "Using cache")) << describe(again);
  // TearDown sweeps containers, not images, so each test deletes the images it has tagged.
  EXPECT_EQ(container({"image", "delete", "t1"}).exitStatus, 0);
}

TEST_F(LiveBuilds, EachOutputTypeReachesItsDestination) {
  // No build argument is given in this test, so the Dockerfile's default makes /file read "hi
  // world" in every output.
  const auto directory = context("outputs", {{"Dockerfile", twoStageDockerfile()}, {"kept.txt", "kept\n"}});
  const fs::path oci = scratch_ / "image.tar";
  // Both a tag and an archive are asked for: skopeo reads the archive below, and runImage finds t2
  // in the store.
  const auto toOCI = build(directory, {"-t", "t2", "-o", "type=oci,dest=" + oci.string()});
  ASSERT_EQ(toOCI.exitStatus, 0) << describe(toOCI);
  const auto inspected = testsupport::runCommand({"skopeo", "inspect", "oci-archive:" + oci.string()});
  ASSERT_EQ(inspected.exitStatus, 0) << describe(inspected);
  EXPECT_FALSE(json::parse(inspected.standardOutput).at("Layers").empty()) << inspected.standardOutput;
  EXPECT_EQ(runImage("t2", {"cat", "/file"}).standardOutput, "hi world\n");

  const fs::path tar = scratch_ / "files.tar";
  // Without a tag there is no image name to print, so standard output is the destination path.
  const auto toTar = build(directory, {"-o", "type=tar,dest=" + tar.string()});
  ASSERT_EQ(toTar.exitStatus, 0) << describe(toTar);
  EXPECT_EQ(toTar.standardOutput, tar.string() + "\n");
  const auto members = testsupport::runCommand({"tar", "-tf", tar.string()});
  EXPECT_TRUE(contains(members.standardOutput, "app/kept.txt")) << describe(members);
  // busybox comes from the base image, so the tar holds the whole root file system and not just
  // the files the Dockerfile copied.
  EXPECT_TRUE(contains(members.standardOutput, "bin/busybox")) << describe(members);

  const fs::path local = scratch_ / "files";
  // The local type writes the same tree as plain files, so /file of the image is read at
  // files/file.
  const auto toLocal = build(directory, {"-o", "type=local,dest=" + local.string()});
  ASSERT_EQ(toLocal.exitStatus, 0) << describe(toLocal);
  EXPECT_EQ(testsupport::readFile(local / "file"), "hi world\n");
  EXPECT_EQ(testsupport::readFile(local / "app" / "kept.txt"), "kept\n");
  EXPECT_EQ(container({"image", "delete", "t2"}).exitStatus, 0);
}

TEST_F(LiveBuilds, AFailingStepFailsTheBuildWithItsOutput) {
  // The echo proves that a step's output reaches the user, and status 3 is unusual enough to show
  // that the step's own code is passed on.
  const auto directory = context("failing", {{"Dockerfile", "FROM " + image() +
                                                                "\n"
                                                                "RUN echo about to fail && exit 3\n"}});
  const auto built = build(directory, {"-t", "t3"});
  EXPECT_NE(built.exitStatus, 0) << describe(built);
  EXPECT_TRUE(contains(built.standardError, "about to fail")) << describe(built);
  EXPECT_TRUE(contains(built.standardError, "exit status 3")) << describe(built);
  // The failed build must not have stored an image under its tag.
  EXPECT_NE(container({"image", "inspect", "t3"}).exitStatus, 0);

  // An instruction the builder cannot run fails with the builder's message.
  const auto unknown = context("unknown", {{"Dockerfile", "FROM " + image() + "\nFROB something\n"}});
  const auto refused = build(unknown, {"-t", "t4"});
  EXPECT_NE(refused.exitStatus, 0) << describe(refused);
  // The message has to name the instruction, so the user can find it in the Dockerfile.
  EXPECT_TRUE(contains(refused.standardError, "FROB")) << describe(refused);
}

}  // namespace builderlivetests
