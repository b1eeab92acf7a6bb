// The image as the shared ImageResource record and its full size, read
// through the images service process from images loaded into it, some of
// whose blobs are then removed through the content routes.
#include <gtest/gtest.h>

#include "LiveImagesService.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"
#include "TestImages.h"

namespace {

using namespace imagesservicetest;
using ContainerAPIClient::ClientImage;
using VantrelOCI::Platform;

class ImageResourceLive : public ::testing::Test {
 protected:
  ClientImage load(const std::string& name, const std::vector<PlatformImage>& platforms) {
    const testsupport::TemporaryDirectory layout;
    written = writeImage(layout.path(), name, platforms);
    tarDirectory(layout.path(), scratch / "image.tar");
    return ClientImage::load((scratch / "image.tar").string(), false).images.at(0);
  }
  // The bytes of platform `i` as a variant counts them.
  std::int64_t variantBytes(std::size_t i) const {
    return written.manifests[i].size + written.configs[i].size + written.layers[i].size;
  }

  testsupport::TemporaryDirectory scratch;
  LiveImagesService service;
  WrittenImage written;
  ContainerPersistence::ContainerSystemConfig config;
};

TEST_F(ImageResourceLive, VariantsSizesAndTheEarliestCreationDate) {
  const Platform amd64("amd64", "linux");
  const Platform arm64("arm64", "linux");
  const Platform s390x("s390x", "linux");
  const ClientImage image = load("docker.io/library/multi:1",
                                 {PlatformImage{.platform = amd64, .created = "2024-01-02T03:04:05Z"},
                                  PlatformImage{.platform = arm64, .created = "2023-12-31T23:59:59.5Z"},
                                  PlatformImage{.platform = s390x, .created = "yesterday"}});
  auto resource = image.toImageResource(config);
  EXPECT_EQ(resource.name(), "docker.io/library/multi:1");
  EXPECT_EQ(resource.displayReference(), "multi:1");
  ASSERT_EQ(resource.variants().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(resource.variants()[i].digest(), written.manifests[i].digest);
    EXPECT_EQ(resource.variants()[i].size(), variantBytes(i));
  }
  EXPECT_EQ(resource.creationDate(), JSONCoding::Date::fromUnixSeconds(1704067199.5));
  EXPECT_EQ(ClientImage::getFullImageSize(image), variantBytes(0));

  // A platform whose configuration is gone is left out, without an error.
  ContainerImagesServiceClient::RemoteContentStoreClient().deleteDigests({written.configs[1].digest});
  resource = image.toImageResource(config);
  ASSERT_EQ(resource.variants().size(), 2u);
  EXPECT_EQ(resource.variants()[1].platform(), s390x);
  EXPECT_EQ(resource.creationDate(), JSONCoding::Date::fromUnixSeconds(1704164645));
}

TEST_F(ImageResourceLive, AttestationsDoNotCountAndUnreadableDatesLeaveTheEpoch) {
  const Platform unknown("unknown", "unknown");
  const ClientImage image =
      load("example.test/attested:1",
           {PlatformImage{.platform = unknown,
                          .annotations = {{"vnd.docker.reference.type", "attestation-manifest"}}},
            PlatformImage{.platform = Platform("amd64", "linux"), .created = "2024-13-01T00:00:00Z"}});
  EXPECT_EQ(ClientImage::getFullImageSize(image), variantBytes(1));
  const auto resource = image.toImageResource(config);
  EXPECT_EQ(resource.variants().size(), 2u);  // the resource keeps every platform it can read
  EXPECT_EQ(resource.creationDate(), JSONCoding::Date::fromUnixSeconds(0));
  EXPECT_EQ(resource.displayReference(), "example.test/attested:1");

  // With no platform manifest left to read, the full size is 0.
  ContainerImagesServiceClient::RemoteContentStoreClient().deleteDigests(
      {written.manifests[0].digest, written.manifests[1].digest});
  EXPECT_EQ(ClientImage::getFullImageSize(image), 0);
  EXPECT_TRUE(image.toImageResource(config).variants().empty());
}

}  // namespace
