// A stored image read through its content store: entries per platform,
// referenced blobs (nested indexes included) and blobs handed out.
#include <gtest/gtest.h>

#include "ImageTesting.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using Vantrel::Image;

// Members are constructed in the order written and destroyed in reverse, so the directory exists
// before the store opens inside it and outlives the store. Each test gets a fresh pair, which is
// why several can record "app:1" without meeting each other's images.
class StoredImage : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory directory;
  Vantrel::ImageStore store{directory / "store"};
};

// A lookup takes the first index entry whose own platform matches. The index lists an entry
// without a platform, then two for amd64, so both passing over the former and preferring the
// earlier of the latter are put to the test.
TEST_F(StoredImage, EntriesPerPlatform) {
  Descriptor first, noPlatform, arm;
  const Image image = recordImage(store, "app:1", [&](ImageBuilder& b) {
    // The config says amd64 but the index entry carries no platform. It stands first in the index,
    // so a lookup that fell back to the config's platform would return this one and fail the
    // comparison with `first`.
    noPlatform = b.manifest(b.config(linuxAmd64), {});
    first = b.manifest(b.config(linuxAmd64), {b.layer("one")}, linuxAmd64);
    // Same platform as `first` but another layer, so the two digests differ and a lookup that let
    // the last match win would be noticed.
    Descriptor second = b.manifest(b.config(linuxAmd64), {b.layer("two")}, linuxAmd64);
    second.annotations = std::map<std::string, std::string>{{"later", "yes"}};
    arm = b.manifest(b.config(Platform("arm64", "linux", std::nullopt, std::nullopt, "v8")), {b.layer("arm")},
                     Platform("arm64", "linux", std::nullopt, std::nullopt, "v8"));
    return b.index({noPlatform, first, second, arm});
  });
  EXPECT_EQ(image.descriptor(linuxAmd64), first);
  EXPECT_EQ(image.manifest(linuxAmd64).layers.size(), 1u);
  EXPECT_EQ(image.config(linuxAmd64).architecture, "amd64");
  // arm64 without a variant is arm64 v8.
  EXPECT_EQ(image.descriptor(linuxArm64), arm);

  // A platform the image merely lacks is reported as unsupported, while arm64 v7 below is refused
  // as an invalid argument: there the platform itself is not accepted.
  const Platform s390("s390x", "linux");
  expectVantrelError([&] { image.manifest(s390); }, VantrelError::Code::unsupported, "platform linux/s390x");
  expectVantrelError([&] { image.config(s390); }, VantrelError::Code::unsupported, "platform linux/s390x");
  expectVantrelError(
      [&] { image.descriptor(Platform("arm64", "linux", std::nullopt, std::nullopt, "v7")); },
      VantrelError::Code::invalidArgument,
      R"(unsupported platform Platform(osVersion: nil, osFeatures: nil, variant: Optional("v7"), _rawOS: "linux", _rawArch: "arm64"))");
}

// The expected order is depth first: a document's digest, then everything below it, before its
// next sibling. Within a manifest the layers come before the config.
TEST_F(StoredImage, ReferencedDigestsFollowTheImageAsAnImportWalksIt) {
  Descriptor firstManifest, firstConfig, firstLayer, secondManifest, nested, nestedManifest, nestedLayer;
  const Image image = recordImage(store, "app:1", [&](ImageBuilder& b) {
    firstLayer = b.layer("first");
    firstConfig = b.config(linuxAmd64);
    firstManifest = b.manifest(firstConfig, {firstLayer}, linuxAmd64);
    // Listed, but its blob never stored: its own digest only.
    ImageBuilder elsewhere(directory / "elsewhere");
    secondManifest = elsewhere.manifest(elsewhere.config(linuxArm64), {elsewhere.layer("x")}, linuxArm64);
    // An index inside the index: its manifests and their blobs count too.
    nestedLayer = b.layer("nested");
    nestedManifest = b.manifest(b.config(linuxAmd64), {nestedLayer}, linuxAmd64);
    nested = b.index({nestedManifest});
    return b.index({firstManifest, secondManifest, nested});
  });
  const auto names = image.referencedDigests();
  const std::vector<std::string> expectedStart{hexOf(image.digest()),        hexOf(firstManifest.digest),
                                               hexOf(firstLayer.digest),     hexOf(firstConfig.digest),
                                               hexOf(secondManifest.digest), hexOf(nested.digest),
                                               hexOf(nestedManifest.digest), hexOf(nestedLayer.digest)};
  // Eight known names plus the nested manifest's config, whose descriptor is not kept, make nine;
  // the last is counted but not compared. It has to be an assertion, since `names.end() - 1` below
  // is undefined for an empty list.
  ASSERT_EQ(names.size(), expectedStart.size() + 1);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end() - 1), expectedStart);

  // Blobs are handed out only when referenced, in either digest form.
  EXPECT_EQ(image.getContent(image.digest())->path().filename(), hexOf(image.digest()));
  EXPECT_EQ(image.getContent(hexOf(nestedLayer.digest))->data(),
            std::vector<std::uint8_t>({'n', 'e', 's', 't', 'e', 'd'}));
  // Recorded in the same store, so its blob is present there. The refusal therefore comes from
  // `image` not referencing the digest, not from a missing blob.
  const Image other =
      recordImage(store, "other:1", [&](ImageBuilder& b) { return b.multiPlatformImage({linuxAmd64}, "o"); });
  expectVantrelError([&] { image.getContent(other.digest()); }, VantrelError::Code::internalError,
                     "image app:1 does not reference digest " + other.digest());
  // The opposite case: the index references this manifest, so it passes the reference check and
  // fails only when the store has no such blob. The error code tells the two apart.
  expectVantrelError([&] { image.getContent(secondManifest.digest); }, VantrelError::Code::notFound,
                     "content with digest " + secondManifest.digest);
}

TEST_F(StoredImage, DocumentsThatDoNotDecodeAndInvalidDigestsEndTheirBranch) {
  Descriptor notAManifest;
  const Image image = recordImage(store, "app:1", [&](ImageBuilder& b) {
    // The media type promises a manifest, so the walk tries to decode these bytes. The failure
    // must not throw or stop the walk, which still has `good` to visit.
    notAManifest = b.blob("not json", std::string(VantrelOCI::MediaTypes::imageManifest));
    notAManifest.platform = linuxAmd64;
    Descriptor badLayer;
    badLayer.mediaType = "application/vnd.oci.image.layer.v1.tar";
    badLayer.digest = "sha256:XYZ";
    const Descriptor good = b.manifest(b.config(linuxArm64), {badLayer}, linuxArm64);
    return b.index({notAManifest, good});
  });
  const auto names = image.referencedDigests();
  // Root, the undecodable document and the manifest; a descriptor with an
  // invalid digest does not decode, so that manifest's children are not read.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], hexOf(notAManifest.digest));

  // The copy keeps the media type and platform, so only the digest differs. Its 64 hex digits give
  // it a valid form, unlike "sha256:XYZ" above, and the failure is then a missing blob instead of
  // a malformed digest.
  Descriptor absent = notAManifest;
  absent.digest = "sha256:" + std::string(64, '0');
  expectVantrelError(
      [&] {
        Image({"gone:1", absent}, store.contentStore()).index();
      },
      VantrelError::Code::notFound, "content with digest " + absent.digest);
}

}  // namespace
