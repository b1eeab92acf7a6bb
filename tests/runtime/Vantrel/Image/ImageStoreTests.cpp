// The store's own operations: records, tags, deletion with clean-up, the
// orphan size, and the refusals of pull and push that come before any
// registry traffic.
#include <gtest/gtest.h>

#include "ImageTesting.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using Vantrel::Image;
using Vantrel::ImageStore;

class Store : public ::testing::Test {
 protected:
  fs::path blobs() const { return directory / "store" / "content" / "blobs" / "sha256"; }

  // Declared before the store, since members are initialised in this order and the store's path is
  // built from the directory.
  testsupport::TemporaryDirectory directory;
  ImageStore store{directory / "store"};
};

TEST_F(Store, CreateTagAndList) {
  EXPECT_TRUE(store.list().empty());
  const Image image =
      recordImage(store, "app:1", [](ImageBuilder& b) { return b.multiPlatformImage({linuxAmd64}); });
  const Image tagged = store.tag("app:1", "registry.test/app:2");
  // A tag is a second record with the same descriptor, so the list grows to two although no new
  // content was written.
  EXPECT_EQ(tagged.descriptor(), image.descriptor());
  EXPECT_EQ(store.get("registry.test/app:2").reference(), "registry.test/app:2");
  EXPECT_EQ(store.list().size(), 2u);
  // Tagging onto a recorded reference replaces it; onto itself rewrites it.
  store.tag("app:1", "app:1");
  EXPECT_EQ(store.list().size(), 2u);

  expectVantrelError([&] { store.tag("missing:1", "x:1"); }, VantrelError::Code::notFound,
                     "image missing:1 not found");
  // Only the start of the message is compared, because its end carries the reference parser's own
  // text; expectVantrelError would demand the whole.
  try {
    store.tag("app:1", "UPPER/Case");
    ADD_FAILURE() << "no error";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_TRUE(error.message.starts_with("invalid reference UPPER/Case, error: invalidArgument: "))
        << error.message;
  }
  // Neither failed tag may leave a record behind.
  EXPECT_EQ(store.list().size(), 2u);
}

TEST_F(Store, CleanUpKeepsEveryBlobOfARecordedImage) {
  Descriptor sharedLayer, nestedLayer;
  const Image first = recordImage(store, "first:1", [&](ImageBuilder& b) {
    // The second image writes a layer with the same bytes, hence the same digest and one shared
    // file. Removing the first image must not take it away.
    sharedLayer = b.layer("shared");
    return b.index({b.manifest(b.config(linuxAmd64), {sharedLayer, b.layer("first only")}, linuxAmd64)});
  });
  // The second image reaches its blobs through an index inside its index.
  const Image second = recordImage(store, "second:1", [&](ImageBuilder& b) {
    nestedLayer = b.layer("nested only");
    const Descriptor manifest =
        b.manifest(b.config(linuxArm64), {b.layer("shared"), nestedLayer}, linuxArm64);
    return b.index({b.index({manifest})});
  });
  recordImage(store, "orphan:1", [](ImageBuilder& b) { return b.layer("made orphan below"); });
  // With false the record goes but its blob stays, which leaves exactly one orphan: the layer that
  // served as the image's root.
  store.deleteReference("orphan:1", false);
  const auto before = blobNames(blobs());

  // The expected size is the length of that layer's text, 17 bytes.
  EXPECT_EQ(store.calculateOrphanedBlobsSize(), std::string("made orphan below").size());
  store.deleteReference("first:1", true);
  const auto after = blobNames(blobs());
  for (const auto& name : second.referencedDigests()) EXPECT_TRUE(after.contains(name)) << name;
  EXPECT_TRUE(after.contains(hexOf(nestedLayer.digest)));
  EXPECT_TRUE(after.contains(hexOf(sharedLayer.digest)));
  // Before the clean-up there are 11 blobs: five of the first image, five more of the second (two
  // indexes, manifest, config, nested layer) and the orphan. Six remain.
  EXPECT_EQ(before.size() - after.size(), 5u);  // first's index, manifest, config and own layer; the orphan
  EXPECT_EQ(store.calculateOrphanedBlobsSize(), 0u);

  // Deleting what is not recorded is no error.
  store.deleteReference("never:1", true);
  // With no image left, every blob goes.
  store.deleteReference("second:1", false);
  // The record was deleted without clean-up, so this call finds all the remaining blobs and
  // reports them as deleted.
  const auto result = store.cleanUpOrphanedBlobs();
  EXPECT_EQ(result.deleted.size(), after.size());
  EXPECT_TRUE(blobNames(blobs()).empty());
}

TEST_F(Store, TheOrphanSizeNeedsTheBlobDirectory) {
  // A missing directory is an error, not a size of zero.
  fs::remove_all(blobs());
  EXPECT_THROW(store.calculateOrphanedBlobsSize(), fs::filesystem_error);
}

TEST_F(Store, RefusalsBeforeAnyRegistryTraffic) {
  // No registry listens there: every case must fail before asking one.
  const std::string host = "127.0.0.1:9";
  // With pulling asked for, a reference without tag or digest is refused before any connection is
  // tried.
  expectVantrelError([&] { store.get(host + "/app", true); }, VantrelError::Code::invalidArgument,
                     "invalid tag/digest for image reference " + host + "/app");
  expectVantrelError([&] { store.pull(host + "/app:1", std::nullopt, true, nullptr, {}, 0); },
                     VantrelError::Code::invalidArgument,
                     "maximum concurrent downloads must be at least 1, got 0");
  EXPECT_THROW(store.get("app:1", true), VantrelError);  // no domain: the client refuses it

  // An empty list has nothing to push and succeeds.
  store.push(std::vector<std::string>{}, std::nullopt, true, nullptr, 1);
  expectVantrelError(
      [&] { store.push(std::vector<std::string>{host + "/a:1"}, std::nullopt, true, nullptr, 0); },
      VantrelError::Code::invalidArgument, "maximum concurrent uploads must be at least 1, got 0");
  expectVantrelError(
      [&] {
        // The hosts in the message are sorted and named once: b.test comes first and twice in the
        // list, yet the text reads "a.test, b.test".
        store.push({"b.test/a:1", "a.test/b:1", "b.test/c:1"}, std::nullopt, true, nullptr, 2);
      },
      VantrelError::Code::invalidArgument,
      "all references must target the same registry host, got: a.test, b.test");
  expectVantrelError(
      [&] {
        // One reference without a host is enough to refuse the whole list.
        store.push({"a.test/b:1", "plain:1"}, std::nullopt, true, nullptr, 2);
      },
      VantrelError::Code::invalidArgument, "all references must include a host");

  Descriptor manifest;
  // The image's root is a bare manifest with no index around it, a form that create records but
  // push refuses.
  recordImage(store, host + "/single:1", [&](ImageBuilder& b) {
    manifest = b.manifest(b.config(linuxAmd64), {b.layer("x")});
    return manifest;
  });
  expectVantrelError([&] { store.push(host + "/single:1", std::nullopt, true); },
                     VantrelError::Code::internalError,
                     "cannot push image " + host + "/single:1: unsupported media type " + manifest.mediaType +
                         ", expected an index or manifest list");

  // An index that cannot be read stops a lookup before it pulls.
  testsupport::writeFile(directory / "store" / "state.json", "[");
  // "[" is not complete JSON, so loading the records fails. That failure must surface and not pass
  // for a missing image, which would start a pull. This case stands last because the store's
  // records are unreadable from here on.
  try {
    store.get(host + "/app:1", true);
    ADD_FAILURE() << "no error";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.message.starts_with("failed to load image state ")) << error.message;
  }
}

}  // namespace
