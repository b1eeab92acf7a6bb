// Saving stored images into OCI layouts and loading layouts, ours and
// skopeo's.
#include <gtest/gtest.h>

#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using Vantrel::Image;
using Vantrel::ImageStore;
using VantrelOCI::LocalOCILayoutClient;

// Saves recorded images into OCI layouts and loads layouts into stores, checking names, order,
// digests and refusals. Saving writes each image's blobs and an index.json whose entries carry the
// image reference in annotations; loading reads those annotations to decide what each entry is
// called. The refusal tests also look at what remains afterwards, since a failed save must not
// create its target and a failed load must not record an image. The last test exchanges layouts
// with skopeo in both directions.
class Layout : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory directory;
  ImageStore store{directory / "store"};
  fs::path out = directory / "out";
};

TEST_F(Layout, SaveWritesEveryImageWithItsNames) {
  const Image first = recordImage(store, "registry.test/first:1", [](ImageBuilder& b) {
    return b.multiPlatformImage({linuxAmd64, linuxArm64});
  });
  // The digest in this reference is made up and does not belong to the image, so the reference has
  // to pass through saving and loading as plain text.
  const Image second = recordImage(store, "second@sha256:" + std::string(64, 'e'), [](ImageBuilder& b) {
    return b.multiPlatformImage({linuxAmd64}, "other");
  });
  // The references are given in the opposite order to their recording, so the checks below show
  // that index.json follows the request and not the store.
  store.save({second.reference(), first.reference()}, out);
  EXPECT_EQ(testsupport::readFile(out / "oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  const auto index = LocalOCILayoutClient::loadIndexFromOCILayout(out);
  ASSERT_EQ(index.manifests.size(), 2u);
  EXPECT_EQ(index.manifests[0].digest, second.digest());
  EXPECT_EQ(index.manifests[1].digest, first.digest());
  // Each of the three keys holds the full reference, so a reader that knows just one of them still
  // finds the name.
  for (const std::string key :
       {"com.veduv.vantrel.image.name", "io.containerd.image.name", "org.opencontainers.image.ref.name"})
    EXPECT_EQ(index.manifests[1].annotations->at(key), first.reference());
  // No ingest directory may stay behind in a finished layout.
  EXPECT_FALSE(fs::exists(out / "ingest"));

  // Loading it back gives the same references in the same order.
  ImageStore other(directory / "other");
  const auto loaded = other.load(out);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].reference(), second.reference());
  EXPECT_EQ(loaded[1].digest(), first.digest());
  EXPECT_EQ(loaded[1].referencedDigests(), first.referencedDigests());
}

TEST_F(Layout, SaveOnePlatformAndRefusals) {
  const Image image = recordImage(store, "app:1", [](ImageBuilder& b) {
    return b.multiPlatformImage({linuxAmd64, linuxArm64});
  });
  store.save({"app:1"}, out, linuxArm64);
  const auto entry = LocalOCILayoutClient::loadIndexFromOCILayout(out).manifests.at(0);
  // With one platform left out the image's index is rebuilt, so the entry names a new digest and
  // not that of the stored image.
  EXPECT_NE(entry.digest, image.digest());
  // The layout has two levels: index.json lists the image's index, and that index, read here from
  // the blobs, lists the manifests.
  const auto saved = JSONCoding::decode<VantrelOCI::Index>(
      testsupport::readFile(out / "blobs/sha256" / hexOf(entry.digest)));
  ASSERT_EQ(saved.manifests.size(), 1u);
  EXPECT_EQ(saved.manifests[0].platform, linuxArm64);

  const fs::path empty = directory / "empty";
  // Saving nothing gives a valid layout without entries, whereas loading a layout without entries
  // is an error.
  store.save({}, empty);
  EXPECT_TRUE(LocalOCILayoutClient::loadIndexFromOCILayout(empty).manifests.empty());

  const fs::path untouched = directory / "untouched";
  expectVantrelError(
      [&] {
        // The missing image comes second on purpose: every reference has to be looked up before
        // the first image is written, or app:1 would already be in the target.
        store.save({"app:1", "missing:1"}, untouched);
      },
      VantrelError::Code::notFound, "image missing:1 not found");
  Descriptor manifest;
  recordImage(store, "single:1",
              [&](ImageBuilder& b) { return manifest = b.manifest(b.config(linuxAmd64), {}); });
  expectVantrelError(
      [&] {
        store.save({"app:1", "single:1"}, untouched);
      },
      VantrelError::Code::internalError,
      "cannot save image single:1 with Index media type " + manifest.mediaType);
  // One check covers both refusals above, since they share the target directory.
  EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(Layout, LoadNamesEntriesByTheirAnnotations) {
  const fs::path layout = directory / "layout";
  Descriptor unnamed;
  makeLayout(layout, [&](ImageBuilder& b) {
    // This entry has just one of the three name annotations, and the second entry has none.
    // Together they show the name being found through a single key and the name made up when there
    // is nothing to find.
    Descriptor refName = b.multiPlatformImage({linuxAmd64}, "a");
    refName.annotations =
        std::map<std::string, std::string>{{"org.opencontainers.image.ref.name", "only/ref:name"}};
    unnamed = b.multiPlatformImage({linuxAmd64}, "b");
    return std::vector<std::pair<std::optional<std::string>, Descriptor>>{{std::nullopt, refName},
                                                                          {std::nullopt, unnamed}};
  });
  // An older image already holds the reference, so the load has to replace it. That is why the
  // store lists two images at the end and not three.
  recordImage(store, "only/ref:name",
              [](ImageBuilder& b) { return b.multiPlatformImage({linuxArm64}, "old"); });
  const auto loaded = store.load(layout);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].reference(), "only/ref:name");
  // An entry without a name is recorded under its own digest, which keeps several unnamed entries
  // apart.
  EXPECT_EQ(loaded[1].reference(), "untagged@" + unnamed.digest);
  EXPECT_EQ(store.get("only/ref:name").digest(), loaded[0].digest());
  EXPECT_EQ(store.list().size(), 2u);
}

TEST_F(Layout, LoadRefusals) {
  const fs::path bare = directory / "bare";
  fs::create_directories(bare);
  // A directory without the oci-layout file is not taken for a layout, and the error names the
  // file that was looked for.
  expectVantrelError([&] { store.load(bare); }, VantrelError::Code::notFound, (bare / "oci-layout").string());
  const fs::path empty = directory / "empty";
  makeLayout(empty,
             [](ImageBuilder&) { return std::vector<std::pair<std::optional<std::string>, Descriptor>>{}; });
  expectVantrelError([&] { store.load(empty); }, VantrelError::Code::internalError, "failed to import image");
  EXPECT_TRUE(store.list().empty());
  // The failed load must also clear away its ingest session, not merely record no image.
  EXPECT_TRUE(testsupport::namesIn(directory / "store" / "content" / "ingest").empty());
}

// A layout comes from an archive made elsewhere: its links may lead to the
// service's own files or to places a load would write into.
TEST_F(Layout, LoadRefusesLinksThatLeaveTheLayout) {
  const fs::path made = directory / "made";
  makeLayout(made, [](ImageBuilder& b) {
    return std::vector<std::pair<std::optional<std::string>, Descriptor>>{
        {"app:1", b.multiPlatformImage({linuxAmd64})}};
  });
  // The targets are moved here intact, so each link leads to a readable file or directory; the
  // refusal is for where a link leads and not for a broken one.
  const fs::path outside = directory / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void(const fs::path& layout)> change;
  } cases[] = {
      {"index.json to an absolute path",
       [&](const fs::path& layout) {
         fs::rename(layout / "index.json", outside / "index.json");
         fs::create_symlink(outside / "index.json", layout / "index.json");
       }},
      {"blobs to a directory above",
       [&](const fs::path& layout) {
         fs::rename(layout / "blobs", outside / "blobs");
         fs::create_symlink("../outside/blobs", layout / "blobs");
       }},
      {"one blob to a file above",
       [&](const fs::path& layout) {
         // The iterator's order is unspecified, so this may be the blob of an index, a manifest, a
         // config or a layer, and a link in place of any of them has to be refused.
         const fs::path blob = fs::directory_iterator(layout / "blobs/sha256")->path();
         fs::rename(blob, outside / blob.filename());
         // The link lies in layout/blobs/sha256, so three steps up reach the directory that holds
         // both layout and outside.
         fs::create_symlink("../../../outside/" + blob.filename().string(), blob);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path layout = directory / "layout";
    // Each case starts from a fresh copy of the untouched layout. remove_all deletes links without
    // following them, so the files moved outside by the previous case are removed separately.
    fs::remove_all(layout);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::copy(made, layout, fs::copy_options::recursive);
    c.change(layout);
    try {
      store.load(layout);
      // This records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_NE(error.message.find("leads outside the layout"), std::string::npos) << error.message;
    }
    EXPECT_TRUE(store.list().empty());
  }

  // A link that stays inside is the layout's own business.
  const fs::path layout = directory / "linked";
  fs::copy(made, layout, fs::copy_options::recursive);
  fs::rename(layout / "index.json", layout / "real-index.json");
  fs::create_symlink("real-index.json", layout / "index.json");
  ASSERT_EQ(store.load(layout).size(), 1u);
  EXPECT_EQ(store.list().at(0).reference(), "app:1");
}

TEST_F(Layout, SkopeoReadsWhatWeSaveAndWeLoadWhatSkopeoWrites) {
  NARVO_REQUIRE_PROGRAM("skopeo");
  const Image image = recordImage(store, "narvo/app:1", [](ImageBuilder& b) {
    return b.index({b.manifest(b.config(linuxAmd64), {b.layer("content")}, linuxAmd64)});
  });
  store.save({"narvo/app:1"}, out);
  // The raw output is the stored index byte for byte, so its SHA-256 must equal the image digest.
  const std::string raw = testsupport::runExpectingSuccess(
      {"skopeo", "inspect", "--raw", "oci:" + out.string() + ":narvo/app:1"});
  EXPECT_EQ(VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(raw)).description(), image.digest());
  // Without --raw, skopeo also has to parse the manifest and the config, which checks more than
  // the bytes of the index.
  testsupport::runExpectingSuccess({"skopeo", "inspect", "oci:" + out.string() + ":narvo/app:1"});

  const fs::path copied = directory / "copied";
  // By default skopeo would copy a single platform's manifest out of an index; --all keeps the
  // index whole, and --preserve-digests makes it fail rather than change a digest.
  testsupport::runExpectingSuccess({"skopeo", "copy", "--all", "--preserve-digests",
                                    "oci:" + out.string() + ":narvo/app:1",
                                    "oci:" + copied.string() + ":v2"});
  ImageStore other(directory / "other");
  const auto loaded = other.load(copied);
  ASSERT_EQ(loaded.size(), 1u);
  // The name is now the bare tag skopeo wrote, as nothing of the original reference is carried
  // into the copied layout.
  EXPECT_EQ(loaded[0].reference(), "v2");
  EXPECT_EQ(loaded[0].digest(), image.digest());
  EXPECT_EQ(loaded[0].referencedDigests(), image.referencedDigests());
}

}  // namespace
