// Image operations of the facade against the real platform: pull with the
// progress model, presence, layers, tag, delete and prune both ways.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FacadePlatform.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/PullProgressModel.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace std::chrono_literals;

// Runs the facade's image operations against a started platform, with a registry of the fixture's
// own as the source of images. A test pushes the busybox image under the names it needs, starts
// the platform, pulls through the facade and then asks the platform's client which references are
// stored. That second path keeps the checks apart from the facade's own listing. Anything that
// must be in the store at startup, such as a container using an image, is written before the
// start.
class ImageOperations : public facadetest::FacadePlatform {
 protected:
  std::vector<std::string> stored() {
    std::vector<std::string> references;
    for (const auto& image : ContainerAPIClient::ClientImage::list()) references.push_back(image.reference());
    return references;
  }

  // Compares whole references against a fresh listing, so a short name such as "narvo/copy:v2" is
  // not found; callers pass the completed form.
  bool isStored(const std::string& reference) {
    const auto all = stored();
    return std::find(all.begin(), all.end(), reference) != all.end();
  }

  // The history lines of the pushed image's layers, as skopeo reads its configuration.
  std::vector<std::optional<std::string>> layerHistory(const std::string& repositoryAndTag) {
    // The configuration is read from the registry, not from the platform, so the expected history
    // does not depend on the code under test. Entries marked "empty_layer" have no layer and are
    // skipped, which lines up entry i with layer i. An entry without "created_by" still takes its
    // place, as nullopt.
    const auto config = nlohmann::json::parse(testsupport::runExpectingSuccess(
        {"skopeo", "inspect", "--config", "--tls-verify=false", "docker://" + reference(repositoryAndTag)}));
    std::vector<std::optional<std::string>> lines;
    for (const auto& entry : config.value("history", nlohmann::json::array()))
      if (!entry.value("empty_layer", false))
        lines.push_back(entry.contains("created_by") ? std::optional(entry["created_by"].get<std::string>())
                                                     : std::nullopt);
    return lines;
  }
};

TEST_F(ImageOperations, PullShowsProgressThenTheImageIsListedWithItsLayers) {
  push("narvo/busybox:v1");
  start();
  const auto image = reference("narvo/busybox:v1");
  {
    PullProgressModel model;
    model.start(image);
    // Waits for a verdict of either kind: a failed pull ends the wait at once, and the next
    // assertion prints its lines instead of running into the 300 seconds.
    ASSERT_TRUE(model.waitFor([](const auto& state) { return state.succeeded.has_value(); }, 300s));
    const auto state = model.state();
    ASSERT_EQ(state.succeeded, true) << ::testing::PrintToString(state.lines);
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(state.fraction, 1.0);
    EXPECT_EQ(state.lines.back(), "\u2713 pull complete");
    // The images service counts bytes and blobs as it pulls.
    ASSERT_TRUE(state.statusLine) << ::testing::PrintToString(state.lines);
    EXPECT_NE(state.statusLine->find(" / "), std::string::npos) << *state.statusLine;
    EXPECT_NE(state.statusLine->find(" items"), std::string::npos) << *state.statusLine;
  }

  const auto records = ContainerService::listImages();
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == image; });
  ASSERT_NE(found, records.end());
  const std::string hostPlatform =
      "linux/" + std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue());
  // A pull without options is expected to record the host's platform alone, for example just
  // "linux/arm64".
  EXPECT_EQ(found->platforms, std::vector<std::string>{hostPlatform});
  EXPECT_GT(found->totalSize, 0);
  for (const auto& record : records)
    EXPECT_FALSE(ContainerService::isHelperImage(record.name)) << record.name;

  EXPECT_TRUE(ContainerService::imageExists(image, {}));
  EXPECT_FALSE(ContainerService::imageExists(reference("narvo/absent:v1"), {}));
  // An absent image answers false even beside an option that does not exist, rather than raising
  // an error.
  EXPECT_FALSE(ContainerService::imageExists(reference("narvo/absent:v1"), {"--no-such-option"}));
  // Picks the architecture the host does not have: amd64 on an arm64 host, arm64 on others. The
  // image is stored but lacks that platform, which must raise an error and not read as plain
  // absence.
  const std::string otherArch =
      ContainerAPIClient::Arch::hostArchitecture() == ContainerAPIClient::Arch::arm64 ? "amd64" : "arm64";
  try {
    ContainerService::imageExists(image, {"--arch", otherArch});
    ADD_FAILURE() << "an image without that platform is an error";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::unsupported) << error.description();
  }

  const auto layers = ContainerService::imageLayers(image);
  const auto history = layerHistory("narvo/busybox:v1");
  // Stops the test here unless there is exactly one layer, since the lines below index the first.
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].index, 0);
  EXPECT_EQ(layers[0].digest.rfind("sha256:", 0), 0u);
  EXPECT_GT(layers[0].sizeBytes, 0);
  EXPECT_EQ(layers[0].createdBy, history.empty() ? std::nullopt : history[0]);
}

TEST_F(ImageOperations, FailuresNameTheCommand) {
  start();
  const auto missing = reference("narvo/missing:v1");
  struct Case {
    std::string command;
    std::function<void()> work;
  };
  // Each command names the image acted on; for a tag that is the source, not the new name. The
  // message must repeat the command, as in "pull <reference>: ...".
  const std::vector<Case> cases{
      {"pull " + missing, [&] { ContainerService::pullImage(missing, {}); }},
      {"tag " + missing, [&] { ContainerService::tagImage(missing, "narvo/other:v1"); }},
      {"image layers " + missing, [&] { ContainerService::imageLayers(missing); }},
  };
  for (const auto& c : cases) {
    try {
      c.work();
      ADD_FAILURE() << c.command << ": no error";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.command, c.command);
      EXPECT_EQ(error.message.rfind(c.command + ": ", 0), 0u) << error.message;
      EXPECT_EQ(error.exitCode, -1);
    }
  }
}

TEST_F(ImageOperations, TagCompletesTheTargetAndDeleteRemovesIt) {
  push("narvo/busybox:v1");
  start();
  const auto image = reference("narvo/busybox:v1");
  ContainerService::pullImage(image, {});
  ContainerService::tagImage(image, "narvo/copy:v2");
  // A target without a registry host is stored under docker.io, while the one below already has
  // host and port and is kept as given.
  EXPECT_TRUE(isStored("docker.io/narvo/copy:v2")) << ::testing::PrintToString(stored());
  ContainerService::tagImage(image, reference("narvo/copy:v3"));
  EXPECT_TRUE(isStored(reference("narvo/copy:v3")));

  ContainerService::deleteImage("docker.io/narvo/copy:v2");
  EXPECT_FALSE(isStored("docker.io/narvo/copy:v2"));
  // Deleting one name must leave the other references to the same image in place.
  EXPECT_TRUE(isStored(image));
}

TEST_F(ImageOperations, PruneKeepsImagesInUseAndTaggedOnesUnlessAll) {
  push("narvo/busybox:v1");
  push("narvo/busybox:used");
  // The same image by digest alone: stored without a tag of its own.
  const auto digest = nlohmann::json::parse(testsupport::runExpectingSuccess(
      {"skopeo", "inspect", "--tls-verify=false", "docker://" + reference("narvo/busybox:v1")}))["Digest"]
                          .get<std::string>();
  const auto untagged = reference("narvo/busybox@" + digest);
  const auto used = reference("narvo/busybox:used");
  auto container = apiservertest::containerSnapshot("keeps-its-image");
  // Only the reference changes and the descriptor stays. The container therefore names an image
  // that is pulled later, after the start.
  container.configuration.image =
      ContainerResource::ImageDescription(used, container.configuration.image.descriptor());
  storeContainer(container);
  start();
  // All three references lead to the same pushed content, so what prune keeps or removes below is
  // decided by reference and not by content.
  for (const auto& image : {reference("narvo/busybox:v1"), used, untagged})
    ContainerService::pullImage(image, {});
  // Without this the check after the first prune could pass merely because the digest reference
  // was never stored.
  ASSERT_TRUE(isStored(untagged)) << ::testing::PrintToString(stored());
  const auto helpers = [&] {
    std::vector<std::string> found;
    for (const auto& reference : stored())
      if (ContainerService::isHelperImage(reference)) found.push_back(reference);
    return found;
  };
  // Taken after the pulls and before either prune, so the last check shows that pruning all leaves
  // the helper images alone.
  const auto helpersBefore = helpers();

  ContainerService::pruneImages(false);
  EXPECT_FALSE(isStored(untagged));
  EXPECT_TRUE(isStored(reference("narvo/busybox:v1")));
  EXPECT_TRUE(isStored(used));

  // Pruning all also removes tagged images that no container uses; v1 goes, while the one the
  // stored container names stays.
  ContainerService::pruneImages(true);
  EXPECT_FALSE(isStored(reference("narvo/busybox:v1")));
  EXPECT_TRUE(isStored(used)) << "a stopped container still uses it";
  EXPECT_EQ(helpers(), helpersBefore);
}

}  // namespace
