// The import and export operations against OCI layouts, through a client
// that watches what they ask of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Image/ImageStore/ExportOperation.h"
#include "Vantrel/Image/ImageStore/ImportOperation.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using Vantrel::ImageStore;
using VantrelExtras::ProgressEvent;

// Moves images between a content store and an OCI layout that sit side by side in one temporary
// directory. For imports, the source builder writes blobs straight into the layout, and the import
// operation fetches them through the watching client into an ingest session, whose directory the
// tests inspect before anything reaches the store. Exports run the other way on the same fixture:
// images are recorded in the store and pushed through the client into the layout. The client
// records which transfers start, in which order and how many overlap, and it can be told to fail a
// push, so the tests judge scheduling as well as results.
class Transfer : public ::testing::Test {
 protected:
  // Imports `root` from the layout into a new session; returns the recorded descriptor.
  Descriptor import(const Descriptor& root, const ImageStore::PlatformMatcher& matcher, int limit = 3,
                    const VantrelExtras::ProgressHandler& progress = {}) {
    // The session is stored in the member before the import runs, so ingested() can still look at
    // its directory after an import that threw. Each call replaces the session of the call before,
    // and none is completed here: a test that needs the blobs in the store completes it itself.
    session = store.contentStore()->newIngestSession();
    const ImageStore::ImportOperation operation("app", store.contentStore(), client, session->ingestDir,
                                                progress, limit);
    return operation.import(root, matcher);
  }
  std::set<std::string> ingested() const { return blobNames(session->ingestDir); }

  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the store and the client that use it.
  testsupport::TemporaryDirectory directory;
  fs::path layout = directory / "layout";
  ImageBuilder source{layout / "blobs" / "sha256"};
  ImageStore store{directory / "store"};
  std::shared_ptr<WatchingClient> client = std::make_shared<WatchingClient>(layout);
  std::optional<VantrelOCI::ContentStore::IngestSession> session;
};

TEST_F(Transfer, ImportFetchesTheWantedPlatformsLevelByLevel) {
  const Descriptor shared = source.layer("shared layer");
  const Descriptor amdConfig = source.config(linuxAmd64);
  const Descriptor amd = source.manifest(amdConfig, {shared, source.layer("amd only")}, linuxAmd64);
  const Descriptor arm = source.manifest(source.config(linuxArm64), {shared}, linuxArm64);
  // The platform is given to the config and not to the manifest, so the index entry has none for
  // the matcher to reject, although the config names s390x.
  const Descriptor attestation =
      source.manifest(source.config(Platform("s390x", "linux")), {source.layer("attest")});
  const Descriptor root = source.index({amd, arm, attestation});

  std::vector<ProgressEvent> totals;
  const Descriptor recorded = import(root, VantrelOCI::createPlatformMatcher(linuxAmd64), 3,
                                     [&](const std::vector<ProgressEvent>& events) {
                                       // One call may carry several events, so the whole batch is
                                       // searched. The order of arrival is kept because the
                                       // comparison below checks the order of the levels too.
                                       for (const auto& event : events)
                                         if (event.kind() == ProgressEvent::Kind::addTotalItems)
                                           totals.push_back(event);
                                     });
  EXPECT_EQ(recorded, root);
  // The arm64 manifest is neither fetched nor followed; an entry without a platform is.
  EXPECT_FALSE(ingested().contains(hexOf(arm.digest)));
  EXPECT_TRUE(ingested().contains(hexOf(attestation.digest)));
  EXPECT_TRUE(ingested().contains(hexOf(amdConfig.digest)));
  // The session holds what was announced, 1 + 2 + 5 = 8 files: the amd64 manifest brings its
  // config and two layers, the attestation its config and one layer.
  EXPECT_EQ(ingested().size(), 8u);  // root, 2 manifests, 2 configs, 3 layers
  // Levels: the root, two manifests, then 5 children with the shared layer counted once.
  EXPECT_EQ(totals,
            (std::vector<ProgressEvent>{ProgressEvent::addTotalItems(1), ProgressEvent::addTotalItems(2),
                                        ProgressEvent::addTotalItems(5)}));
  store.contentStore()->completeIngestSession(session->id);
  // The stored image lists every blob of the platform it was pulled for.
  const auto image = store.create({"app:1", recorded});
  // The root index is kept unchanged and still lists the arm64 manifest, whose blob was not
  // fetched, so that name is the one allowed to be missing.
  for (const auto& name : image.referencedDigests())
    if (name != hexOf(arm.digest)) {
      EXPECT_TRUE(store.contentStore()->get(name)) << name;
    }
}

TEST_F(Transfer, ABlobAlreadyStoredCountsAsFetchedEvenWhenListedTwice) {
  // The manifest is listed directly and again by a nested index, so it is
  // fetched at two levels; the store already holds it.
  const Descriptor manifest = source.manifest(source.config(linuxAmd64), {source.layer("l")}, linuxAmd64);
  const Descriptor root = source.index({manifest, source.index({manifest})});
  // The same content built again gives the same digests, which puts the manifest into the store
  // before the import. The assertion below makes sure of that, since the test would otherwise show
  // nothing about stored blobs.
  recordImage(store, "earlier:1", [&](ImageBuilder& b) {
    return b.index({b.manifest(b.config(linuxAmd64), {b.layer("l")}, linuxAmd64)});
  });
  ASSERT_TRUE(store.contentStore()->get(manifest.digest));
  EXPECT_EQ(import(root, VantrelOCI::createPlatformMatcher(std::nullopt)), root);
  // Being in the store does not keep the manifest out of the session directory, and completing a
  // session that brings a blob the store already has must not fail.
  EXPECT_TRUE(ingested().contains(hexOf(manifest.digest)));
  store.contentStore()->completeIngestSession(session->id);
}

TEST_F(Transfer, ASingleManifestGetsAnIndexOfItsOwn) {
  // The manifest descriptor has no platform, so the linux/arm64 expected in the index entry below
  // has to come from the image config.
  const Descriptor manifest = source.manifest(source.config(linuxArm64), {source.layer("only")});
  const Descriptor recorded = import(manifest, VantrelOCI::createPlatformMatcher(std::nullopt));
  EXPECT_EQ(recorded.mediaType, VantrelOCI::MediaTypes::index);
  // The returned descriptor is that of the new index, not of the manifest passed in. The index is
  // read from the ingest directory because the session has not been completed.
  const auto written = JSONCoding::decode<VantrelOCI::Index>(
      testsupport::readFile(session->ingestDir / hexOf(recorded.digest)));
  EXPECT_EQ(written.schemaVersion, 2);
  ASSERT_EQ(written.manifests.size(), 1u);
  EXPECT_EQ(written.manifests[0].digest, manifest.digest);
  EXPECT_EQ(written.manifests[0].platform, linuxArm64);
  EXPECT_EQ(written.annotations,
            (std::map<std::string, std::string>{{"com.veduv.vantrel.index.indirect", "true"}}));

  // The platform found in the config is matched as well: an arm64 manifest asked for as amd64 is
  // refused instead of being wrapped in an index.
  expectVantrelError([&] { import(manifest, VantrelOCI::createPlatformMatcher(linuxAmd64)); },
                     VantrelError::Code::unsupported,
                     "image " + manifest.digest + " does not support required platforms");
  // A root that is neither an index nor a manifest cannot be listed in an index, so it fails even
  // though the matcher accepts any platform.
  const Descriptor layer = source.layer("a layer as root");
  expectVantrelError(
      [&] { import(layer, VantrelOCI::createPlatformMatcher(std::nullopt)); },
      VantrelError::Code::internalError,
      "failed to create index for descriptor " + layer.digest + ", media type " + layer.mediaType);
}

TEST_F(Transfer, DownloadsAreBoundedAndStartInOrder) {
  std::vector<Descriptor> layers;
  // Layer i is 1048577 + i bytes of its own letter, so all five lie just over the 1 MiB limit and
  // have different digests.
  for (int i = 0; i < 5; ++i) layers.push_back(source.layer(std::string((1 << 20) + 1 + i, char('a' + i))));
  // Exactly 1 MiB is fetched whole; one byte more is streamed.
  layers.push_back(source.layer(std::string(1 << 20, 'z')));
  const Descriptor root = source.index({source.manifest(source.config(linuxAmd64), layers, linuxAmd64)});
  // Asking for an overlap of two lets the test see the limit reached, not merely respected; quick
  // downloads might otherwise happen to run one after the other.
  client->waitForOverlapOf(2);
  import(root, VantrelOCI::createPlatformMatcher(std::nullopt), 2);
  EXPECT_EQ(client->mostAtOnce(), 2);
  // Six layers are imported, but the one of exactly 1 MiB is not counted here, nor are the
  // manifests and the config, which are fetched whole.
  EXPECT_EQ(client->blobFetches(), 5);
  // Two workers take the layers in order, but which of two taken together
  // reports its start first is up to the scheduler: each layer starts at most
  // one place away from its own.
  const auto started = client->started();
  ASSERT_EQ(started.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const auto at = std::find(started.begin(), started.end(), layers[i].digest) - started.begin();
    // If the second layer reports before the first, the order is b, a, c, d, e: layer 0 is found
    // at 1 and layer 1 at 0, both one place off and accepted.
    EXPECT_LE(std::abs(at - i), 1) << "layer " << i << " started at " << at;
  }

  // Zero and negative limits are both errors; neither is read as "no limit".
  for (const int limit : {0, -1})
    expectVantrelError([&] { import(root, VantrelOCI::createPlatformMatcher(std::nullopt), limit); },
                       VantrelError::Code::invalidArgument,
                       "maximum concurrent downloads must be at least 1, got " + std::to_string(limit));
}

TEST_F(Transfer, BytesThatDoNotMatchTheirDigestAreRefused) {
  const Descriptor layer = source.layer(std::string(2 << 20, 'x'));
  const Descriptor root = source.index({source.manifest(source.config(linuxAmd64), {layer}, linuxAmd64)});
  // The replacement has the same 2 MiB length, so a size check cannot notice it and the digest has
  // to. At that size the blob takes the streamed path.
  testsupport::writeFile(layout / "blobs" / "sha256" / hexOf(layer.digest), std::string(2 << 20, 'y'));
  expectVantrelError([&] { import(root, VantrelOCI::createPlatformMatcher(std::nullopt)); },
                     VantrelError::Code::internalError, "digest mismatch");
  // A refused blob must not stay in the session under its expected name, where it would pass for
  // good content once the session is completed.
  EXPECT_FALSE(ingested().contains(hexOf(layer.digest)));
}

class Export : public Transfer {
 protected:
  // Returns the descriptor of the root that was pushed, which differs from the image's own when
  // the platform leaves entries out. With no platform, every entry is exported.
  Descriptor exportImage(const Vantrel::Image& image, const std::optional<Platform>& platform,
                         const VantrelExtras::ProgressHandler& progress = {}) {
    const ImageStore::ExportOperation operation("app", "1", store.contentStore(), client, progress);
    return operation.exportImage(image.descriptor(), VantrelOCI::createPlatformMatcher(platform));
  }
};

TEST_F(Export, PlatformsLeftOutRebuildTheIndex) {
  const auto image = recordImage(store, "app:1", [](ImageBuilder& b) {
    return b.multiPlatformImage({linuxAmd64, linuxArm64});
  });
  const Descriptor whole = exportImage(image, std::nullopt);
  EXPECT_EQ(whole, image.descriptor());
  EXPECT_EQ(blobNames(layout / "blobs" / "sha256").size(), 7u);

  std::int64_t total = 0, added = 0;
  // This goes into the layout the full export has just filled, so the arm64 blobs are already in
  // place.
  const Descriptor one = exportImage(image, linuxArm64, [&](const std::vector<ProgressEvent>& events) {
    for (const auto& event : events) {
      if (event.kind() == ProgressEvent::Kind::addTotalSize) total += event.value();
      if (event.kind() == ProgressEvent::Kind::addSize) added += event.value();
    }
  });
  // Dropping the amd64 entry changes the bytes of the index and with them its digest, while the
  // media type is carried over.
  EXPECT_NE(one.digest, image.digest());
  EXPECT_EQ(one.mediaType, image.mediaType());
  const auto index = JSONCoding::decode<VantrelOCI::Index>(
      testsupport::readFile(layout / "blobs" / "sha256" / hexOf(one.digest)));
  ASSERT_EQ(index.manifests.size(), 1u);
  EXPECT_EQ(index.manifests[0].platform, linuxArm64);
  // Everything was there already: uploads that find their blob count as done.
  EXPECT_EQ(added, total);
}

TEST_F(Export, UploadsGoInBatchesOfEightDeepestLevelFirst) {
  std::vector<Descriptor> layers;
  const auto image = recordImage(store, "app:1", [&](ImageBuilder& b) {
    // With the config, the 19 layers make 20 blobs on the deepest level, which go out in batches
    // of 8, 8 and 4.
    for (int i = 0; i < 19; ++i) layers.push_back(b.layer("layer " + std::to_string(i)));
    return b.index({b.manifest(b.config(linuxAmd64), layers, linuxAmd64)});
  });
  client->waitForOverlapOf(8);
  exportImage(image, std::nullopt);
  const auto started = client->started();
  ASSERT_EQ(started.size(), 22u);  // 20 blobs of level 2, the manifest, the index
  EXPECT_EQ(client->mostAtOnce(), 8);
  // Order inside a batch is left open, but parents come strictly after their children, so an
  // interrupted export leaves no index that names blobs not yet uploaded.
  EXPECT_EQ(started[20], image.index().manifests[0].digest);
  EXPECT_EQ(started[21], image.digest());
}

TEST_F(Export, AMissingOrFailingBlobStopsBeforeTheIndex) {
  std::vector<Descriptor> layers;
  const auto image = recordImage(store, "app:1", [&](ImageBuilder& b) {
    for (int i = 0; i < 10; ++i) layers.push_back(b.layer("layer " + std::to_string(i)));
    return b.index({b.manifest(b.config(linuxAmd64), layers, linuxAmd64)});
  });
  // The deepest level has 11 blobs, ten layers and the config, enough for a second batch. The
  // third layer fails within the first one, so that batch is started in full and nothing follows
  // it.
  client->pushFailures.emplace(layers[2].digest, VantrelError(VantrelError::Code::internalError, "refused"));
  expectVantrelError([&] { exportImage(image, std::nullopt); }, VantrelError::Code::internalError, "refused");
  EXPECT_EQ(client->started().size(), 8u);  // the first batch only

  // Without this the second export could fail for the old reason instead of the deleted blob.
  client->pushFailures.clear();
  store.contentStore()->deleteDigests({layers[9].digest});
  // The client's list keeps growing over both exports, so the second is judged by whether the
  // count changes.
  const auto before = client->started().size();
  expectVantrelError([&] { exportImage(image, std::nullopt); }, VantrelError::Code::notFound,
                     "content with digest " + layers[9].digest);
  // The walk looks every blob up before anything is uploaded.
  EXPECT_EQ(client->started().size(), before);
  EXPECT_FALSE(fs::exists(layout / "blobs" / "sha256" / hexOf(image.digest())));
}

}  // namespace
