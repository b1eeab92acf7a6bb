// Pulls and pushes against the distribution registry on 127.0.0.1, seeded by
// skopeo from layouts umoci built, and judged by skopeo; then a pulling
// process killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "ImageTesting.h"
#include "VantrelOCI/Content/LocalContent.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using testsupport::runExpectingSuccess;
using Vantrel::Image;
using Vantrel::ImageStore;
using VantrelOCI::LocalOCILayoutClient;

// Exchanges images with a real registry and compares the results with what skopeo sees there. The
// fixture has umoci build a layout, adds an index over its two manifests and seeds the registry
// with both a multi-platform and a single-manifest image; the tests then pull, push, or damage a
// stored blob. The last test kills a separate pulling process again and again over one store and
// opens that store after each kill. Layer contents are pseudo-random bytes from fixed seeds, which
// repeat from run to run and keep their size under gzip.
std::string incompressible(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A umoci layout with "latest" (one amd64 manifest of two layers) and
// "multi" (an index of that manifest and an arm64 one).
void makeUmociLayout(const fs::path& work, const fs::path& layout) {
  const std::string latest = layout.string() + ":latest";
  const std::string arm = layout.string() + ":arm";
  runExpectingSuccess({"umoci", "init", "--layout", layout.string()});
  runExpectingSuccess({"umoci", "new", "--image", latest});
  runExpectingSuccess({"umoci", "config", "--image", latest, "--architecture", "amd64", "--os", "linux"});
  runExpectingSuccess({"umoci", "new", "--image", arm});
  runExpectingSuccess({"umoci", "config", "--image", arm, "--architecture", "arm64", "--os", "linux"});
  int round = 0;
  // Each round adds one file and with it one layer, so naming latest twice gives it two layers and
  // arm one.
  for (const auto& image : {latest, latest, arm}) {
    const fs::path bundle = work / "bundle";
    runExpectingSuccess({"umoci", "unpack", "--rootless", "--image", image, bundle.string()});
    // At 1536 KiB the file stays above 1 MiB even when compressed, so its layer is streamed and
    // not fetched whole.
    testsupport::writeFile(bundle / "rootfs" / ("file" + std::to_string(round)),
                           incompressible(1536 * 1024, static_cast<std::uint64_t>(round)));
    runExpectingSuccess({"umoci", "repack", "--image", image, bundle.string()});
    // The bundle path is used again in the next round, and umoci needs to unpack into a fresh one.
    fs::remove_all(bundle);
    ++round;
  }
  auto index = LocalOCILayoutClient::loadIndexFromOCILayout(layout);
  std::vector<Descriptor> entries;
  for (auto entry : index.manifests) {
    // The name has to be read before the annotations are dropped, since it is what tells the two
    // manifests apart. The loop works on copies, so umoci's own entries keep their names for
    // index.json.
    const std::string name = entry.annotations->at("org.opencontainers.image.ref.name");
    entry.annotations.reset();
    entry.platform = name == "arm" ? linuxArm64 : linuxAmd64;
    entries.push_back(entry);
  }
  ImageBuilder builder(layout / "blobs" / "sha256");
  Descriptor multi = builder.index(entries);
  LocalOCILayoutClient::setImageReferenceAnnotation(multi, "multi");
  index.manifests.push_back(multi);
  // This writes index.json again with multi added at the end. The entry of latest stays first, and
  // the corruption test relies on finding it at position 0.
  LocalOCILayoutClient::createOCILayoutStructure(layout, index.manifests);
}

class RegistryPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REGISTRY_PEERS();
    NARVO_REQUIRE_PROGRAM("umoci");
    peer.emplace();
    makeUmociLayout(directory.path(), layout);
    peer->seed(layout, "multi", "narvo/multi:1");
    peer->seed(layout, "latest", "narvo/single:1");
  }

  fs::path storeBlobs() const { return directory / "store" / "content" / "blobs" / "sha256"; }
  // The blobs skopeo fetches for the image.
  std::set<std::string> skopeoBlobs(const std::string& repositoryAndTag) const {
    // The counter gives each copy a directory of its own, so blobs of an earlier copy cannot mix
    // into the set; it is mutable because this method is const.
    const fs::path copy = directory / ("skopeo-" + std::to_string(copies++));
    runExpectingSuccess({"skopeo", "copy", "--all", "--src-tls-verify=false", peer->docker(repositoryAndTag),
                         "oci:" + copy.string() + ":x"});
    return blobNames(copy / "blobs" / "sha256");
  }
  std::string rawDigest(const std::string& repositoryAndTag) const {
    // The digest is computed from the bytes the registry serves, so it does not depend on a digest
    // reported by the registry or by the store under test.
    const std::string raw = runExpectingSuccess(
        {"skopeo", "inspect", "--raw", "--tls-verify=false", peer->docker(repositoryAndTag)});
    return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(raw)).description();
  }

  testsupport::TemporaryDirectory directory;
  fs::path layout = directory / "umoci";
  std::optional<RegistryPeer> peer;
  mutable int copies = 0;
};

TEST_F(RegistryPeers, PulledBlobsAreWhatSkopeoFetches) {
  ImageStore store(directory / "store");
  const Image multi = store.pull(peer->reference("narvo/multi:1"), std::nullopt, true, nullptr, {}, 2);
  EXPECT_EQ(multi.digest(), rawDigest("narvo/multi:1"));
  // Equal sets mean that nothing is missing and also that nothing extra was stored.
  EXPECT_EQ(blobNames(storeBlobs()), skopeoBlobs("narvo/multi:1"));
  EXPECT_EQ(multi.index().manifests.size(), 2u);

  // A single manifest is recorded through an index of our own around it.
  ImageStore singleStore(directory / "single");
  const Image single = singleStore.pull(peer->reference("narvo/single:1"), std::nullopt, true);
  auto expected = skopeoBlobs("narvo/single:1");
  // The index made around the manifest exists only in the store, so skopeo's set lacks exactly
  // this one blob.
  expected.insert(hexOf(single.digest()));
  EXPECT_EQ(blobNames(directory / "single" / "content" / "blobs" / "sha256"), expected);
  EXPECT_EQ(single.index().manifests.at(0).digest, rawDigest("narvo/single:1"));
  // A lone manifest comes without an index entry to state its platform, so this value is taken
  // from the image config.
  EXPECT_EQ(single.index().manifests.at(0).platform, linuxAmd64);
}

TEST_F(RegistryPeers, ACorruptedBlobRecordsNothing) {
  ImageStore store(directory / "store");
  // Entry 0 is latest, and its last layer is the one damaged below.
  const auto manifest = VantrelOCI::LocalOCILayoutClient(layout).fetch<VantrelOCI::Manifest>(
      "", LocalOCILayoutClient::loadIndexFromOCILayout(layout).manifests.at(0));
  const std::string layer = hexOf(manifest.layers.back().digest);
  // The registry keeps a blob in a file called data, below a directory for the first two hex
  // digits of the digest and one for the full digest.
  const fs::path stored = peer->registry.directory() / "data/docker/registry/v2/blobs/sha256" /
                          layer.substr(0, 2) / layer / "data";
  ASSERT_TRUE(fs::exists(stored));
  // The new bytes have the old length and a seed no layer uses, so only a digest check can tell
  // them from the real ones.
  testsupport::writeFile(stored, incompressible(fs::file_size(stored), 99));
  try {
    store.pull(peer->reference("narvo/single:1"), std::nullopt, true);
    ADD_FAILURE() << "no error";
  } catch (const VantrelError& error) {
    // Our own check, or the registry client's own verification of the download.
    const bool mismatch =
        error.message == "digest mismatch" ||
        error.message == "content of " + manifest.layers.back().digest + " does not match its descriptor";
    EXPECT_TRUE(mismatch) << error.description();
  }
  EXPECT_TRUE(store.list().empty());
  // The manifest, config and first layer are undamaged, yet they must not reach the store either:
  // one bad blob discards the whole pull.
  EXPECT_TRUE(blobNames(storeBlobs()).empty());
  EXPECT_TRUE(testsupport::namesIn(directory / "store" / "content" / "ingest").empty());
}

TEST_F(RegistryPeers, PullTagAndPushKeepTheDigest) {
  ImageStore store(directory / "store");
  const Image multi = store.pull(peer->reference("narvo/multi:1"), std::nullopt, true);
  store.tag(multi.reference(), peer->reference("narvo/copy:2"));
  // The push goes to a repository the registry has not seen, so every blob has to be uploaded for
  // the digest read back to match.
  store.push(peer->reference("narvo/copy:2"), std::nullopt, true);
  EXPECT_EQ(rawDigest("narvo/copy:2"), multi.digest());

  // Several at once, one of them failing, the others pushed all the same.
  store.tag(multi.reference(), peer->reference("narvo/a:1"));
  store.tag(multi.reference(), peer->reference("narvo/b:1"));
  try {
    store.push(
        {peer->reference("narvo/a:1"), peer->reference("narvo/missing:1"), peer->reference("narvo/b:1")},
        std::nullopt, true, nullptr, 2);
    ADD_FAILURE() << "no error";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.message, "failed to push one or more images:\n" + peer->reference("narvo/missing:1") +
                                 ": notFound: \"image " + peer->reference("narvo/missing:1") +
                                 " not found\"");
  }
  EXPECT_EQ(rawDigest("narvo/a:1"), multi.digest());
  EXPECT_EQ(rawDigest("narvo/b:1"), multi.digest());
}

// A process pulling into the store is killed at random moments; each time
// the store must open, list what was recorded before, and hold only blobs
// whose bytes match their names.
TEST_F(RegistryPeers, APullKilledAtAnyMomentLeavesTheStoreReadable) {
  const fs::path root = directory / "store";
  const std::string kept = peer->reference("narvo/single:1");
  const std::string churned = peer->reference("narvo/multi:1");
  // The seed differs between test runs on purpose, so that over time the kills land at different
  // moments.
  std::mt19937 random(std::random_device{}());
  int pulledRounds = 0;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    {
      testsupport::BackgroundProcess puller({IMAGE_PULLER, root.string(), kept, churned},
                                            directory / ("puller" + std::to_string(run) + ".log"));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Waiting for the ready mark puts the kill after the puller's preparation. A puller that
      // exits early or takes longer than 60 seconds fails the test with a reason instead of
      // hanging it.
      while (puller.log().find("ready") == std::string::npos) {
        ASSERT_TRUE(puller.isRunning()) << puller.log();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the puller never got ready";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      // SIGKILL cannot be caught, so the puller gets no chance to clean up or finish a write.
      ASSERT_EQ(::kill(puller.pid(), SIGKILL), 0);
      const std::string log = puller.log();
      // Counts the marks by searching on from one character past each match; the total is only
      // reported at the end.
      for (auto at = log.find("pulled"); at != std::string::npos; at = log.find("pulled", at + 1))
        ++pulledRounds;
    }
    // The store is opened after the block above has ended and the process object is gone. All runs
    // share one root, so what earlier kills left behind is still present for later ones.
    ImageStore store(root);
    std::set<std::string> recorded;
    // An image may be recorded only once all its blobs are stored, so whatever the list shows must
    // be complete.
    for (const auto& image : store.list()) {
      recorded.insert(image.reference());
      for (const auto& name : image.referencedDigests())
        EXPECT_TRUE(store.contentStore()->get(name)) << image.reference() << " lacks " << name;
    }
    // This image must survive every kill, while the churned one may or may not be recorded at the
    // moment of the kill.
    EXPECT_TRUE(recorded.contains(kept));
    // Every file is hashed, not just those an image refers to, because a blob cut short under its
    // final name would be taken for good content by a later pull.
    for (const auto& name : blobNames(root / "content" / "blobs" / "sha256")) {
      VantrelOCI::LocalContent content(root / "content" / "blobs" / "sha256" / name);
      EXPECT_EQ(VantrelOCI::ParsedDigest(content.digest()).encoded(), name) << "a partly written blob";
    }
  }
  // The count depends on timing and is therefore printed and not checked; zero would mean that no
  // kill came after a complete round.
  std::printf("complete churn rounds before the kills: %d\n", pulledRounds);
}

}  // namespace
