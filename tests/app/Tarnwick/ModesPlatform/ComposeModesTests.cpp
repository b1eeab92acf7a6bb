// `narvo compose` on a small project against the real platform: up
// detached, ps, logs, exec, stop and down with its volume.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "NarvoPlatform.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/ContainerService.h"

namespace composemodestests {

// Takes a project of two services through `narvo compose`, each command a new process that finds
// the project by its compose file. The fixture pushes the image, sets IMAGE to its reference,
// starts the platform and writes this text. ${IMAGE} is left for the program to fill in, because
// the registry's port is known only at run time. The first test follows the project from `up` to
// `down -v`; the second swaps in a file whose second service has no image, and compares a failed
// `up` with and without --down-on-failure.
const std::string projectText = R"(
services:
  web:
    image: ${IMAGE}
    command: ["sh", "-c", "echo web says hi; exec sleep 600"]
    networks: [net]
    volumes: ["data:/data"]
    stop_grace_period: 1s
  worker:
    image: ${IMAGE}
    command: ["sh", "-c", "echo worker up; exec sleep 600"]
    networks: [net]
    depends_on: [web]
    stop_grace_period: 1s
networks:
  net: {}
volumes:
  data: {}
)";

class ComposeModes : public narvoplatform::NarvoPlatform {
 protected:
  void SetUp() override {
    NarvoPlatform::SetUp();
    // A skip in the base's SetUp returns from there alone. Going on would use shared_, which is
    // null when the suite cannot run.
    if (IsSkipped() || HasFatalFailure()) return;
    push("narvo/busybox:v1");
    image_.emplace("IMAGE", reference("narvo/busybox:v1"));
    startPlatform();
    std::filesystem::create_directories(project_);
    testsupport::writeFile(project_ / "compose.yaml", projectText);
  }

  void TearDown() override {
    // Runs after failed tests too, because the platform is shared by the suite and would carry
    // leftovers into the next test. An empty image_ means that SetUp stopped before there was a
    // project.
    if (image_) narvo({"compose", "down", "-v", "-q", "-f", (project_ / "compose.yaml").string()});
    NarvoPlatform::TearDown();
  }

  // The first word must be the subcommand, so the list may not be empty: {"ps", "-q"} becomes
  // `compose ps --file=… -q`.
  testsupport::CommandResult compose(std::vector<std::string> words) const {
    // Right after the subcommand: for exec the words after the service are
    // the command's.
    words.insert(words.begin() + 1, "--file=" + (project_ / "compose.yaml").string());
    words.insert(words.begin(), "compose");
    return narvo(words);
  }

  // Can use home_ here because the base class's members are made first.
  std::filesystem::path project_ = home_ / "shop";
  std::optional<testsupport::ScopedEnvironmentVariable> image_;
};

TEST_F(ComposeModes, UpPsLogsExecStopAndDown) {
  const auto up = compose({"up", "-d"});
  ASSERT_EQ(up.exitStatus, 0) << describe(up);
  const auto upLines = testsupport::linesOf(up.standardOutput);
  ASSERT_FALSE(upLines.empty());
  EXPECT_EQ(upLines.back(), "compose up: ok");
  const auto web = std::find(upLines.begin(), upLines.end(), "up: service web done");
  const auto worker = std::find(upLines.begin(), upLines.end(), "up: service worker done");
  ASSERT_NE(web, upLines.end()) << up.standardOutput;
  EXPECT_LT(web, worker) << "the dependency first";

  const auto ps = compose({"ps"});
  EXPECT_EQ(ps.exitStatus, 0) << describe(ps);
  const auto rows = testsupport::linesOf(ps.standardOutput);
  // The header and one row for each of the two services.
  ASSERT_EQ(rows.size(), 3u) << ps.standardOutput;
  // Two spaces after SERVICE, because both service names are shorter than the title and do not
  // widen the column; the container names may, hence the open number of spaces after CONTAINER.
  EXPECT_TRUE(RE2::FullMatch(rows[0], "SERVICE  CONTAINER +STATE +PORTS")) << rows[0];
  // The columns line up: every row's state starts where the header's does.
  const auto stateColumn = rows[0].find("STATE");
  for (std::size_t row = 1; row < rows.size(); ++row)
    EXPECT_EQ(rows[row].substr(stateColumn, 7), "running") << ps.standardOutput;
  const auto quiet = compose({"ps", "-q"});
  EXPECT_EQ(testsupport::linesOf(quiet.standardOutput).size(), 2u) << describe(quiet);

  const auto logs = compose({"logs"});
  EXPECT_EQ(logs.exitStatus, 0) << describe(logs);
  EXPECT_NE(logs.standardOutput.find("web says hi"), std::string::npos) << logs.standardOutput;
  EXPECT_NE(logs.standardOutput.find("worker up"), std::string::npos) << logs.standardOutput;
  const auto oneService = compose({"logs", "worker"});
  EXPECT_EQ(oneService.standardOutput.find("web says hi"), std::string::npos) << oneService.standardOutput;

  const auto exec = compose({"exec", "web", "sh", "-c", "echo in web; exit 4"});
  EXPECT_EQ(exec.exitStatus, 4) << describe(exec);
  EXPECT_EQ(exec.standardOutput, "in web\n");

  const auto stop = compose({"stop", "worker"});
  EXPECT_EQ(stop.exitStatus, 0) << describe(stop);
  EXPECT_EQ(stop.standardOutput, "stop: service worker done\ncompose stop: ok\n");
  const auto stopped = compose({"exec", "worker", "true"});
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_TRUE(stopped.standardError.starts_with("compose exec failed: ")) << stopped.standardError;

  const auto down = compose({"down", "-v"});
  EXPECT_EQ(down.exitStatus, 0) << describe(down);
  EXPECT_TRUE(down.standardOutput.ends_with("compose down: ok\n")) << down.standardOutput;
  // With no rows each column is as wide as its title, so two spaces stand between all of them.
  EXPECT_EQ(compose({"ps"}).standardOutput, "SERVICE  CONTAINER  STATE  PORTS\n");
  // Looks for "data" anywhere in the name, so a prefix on the project's volume does not hide it.
  for (const auto& volume : ContainerService::listVolumes())
    EXPECT_EQ(volume.name.find("data"), std::string::npos) << volume.name << " outlived down -v";
}

TEST_F(ComposeModes, AFailedUpTearsDownWhatItMadeWhenAsked) {
  testsupport::writeFile(project_ / "compose.yaml", R"(
services:
  base:
    image: ${IMAGE}
    command: ["sleep", "600"]
    stop_grace_period: 1s
  broken:
    image: ${IMAGE}-absent
    depends_on: [base]
)");
  // base comes up first as the dependency, then broken fails on a tag that was not pushed
  // (v1-absent), so one container is left.
  const auto kept = compose({"up", "-d"});
  EXPECT_EQ(kept.exitStatus, 1) << describe(kept);
  EXPECT_TRUE(kept.standardError.starts_with("compose up failed: ")) << kept.standardError;
  EXPECT_EQ(testsupport::linesOf(compose({"ps", "-q"}).standardOutput).size(), 1u) << "nothing is undone";
  // Clears the first attempt away, so that the empty list at the end is the work of
  // --down-on-failure.
  ASSERT_EQ(compose({"down"}).exitStatus, 0);

  const auto undone = compose({"up", "-d", "--down-on-failure"});
  EXPECT_EQ(undone.exitStatus, 1) << describe(undone);
  EXPECT_NE(undone.standardOutput.find("up failed — tearing down (--down-on-failure)\n"), std::string::npos)
      << describe(undone);
  EXPECT_TRUE(undone.standardError.starts_with("compose up failed: ")) << undone.standardError;
  EXPECT_EQ(compose({"ps", "-q"}).standardOutput, "");
}

}  // namespace composemodestests
