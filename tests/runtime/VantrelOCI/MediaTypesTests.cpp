/*
 * Compares the media type and annotation key constants with their literal texts. These strings are
 * exchanged with registries and other tools, so a changed character would stop documents from
 * being recognised.
 */
#include <gtest/gtest.h>

#include "VantrelOCI/MediaTypes.h"

namespace {

namespace M = VantrelOCI::MediaTypes;
namespace A = VantrelOCI::AnnotationKeys;

TEST(MediaTypes, ConstantsAreTheExchangedTexts) {
  // The texts are written out in full and not built from shared pieces, so an error in a constant
  // cannot repeat itself here. Note the differing suffixes: OCI layers end in "+gzip" or "+zstd",
  // Docker layers in ".gzip" or ".zstd". A new constant is covered only once it gets a row.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {M::descriptor, "application/vnd.oci.descriptor.v1+json"},
      {M::layoutHeader, "application/vnd.oci.layout.header.v1+json"},
      {M::index, "application/vnd.oci.image.index.v1+json"},
      {M::imageManifest, "application/vnd.oci.image.manifest.v1+json"},
      {M::imageConfig, "application/vnd.oci.image.config.v1+json"},
      {M::emptyJSON, "application/vnd.oci.empty.v1+json"},
      {M::dockerManifest, "application/vnd.docker.distribution.manifest.v2+json"},
      {M::dockerManifestList, "application/vnd.docker.distribution.manifest.list.v2+json"},
      {M::dockerImageConfig, "application/vnd.docker.container.image.v1+json"},
      {M::imageLayer, "application/vnd.oci.image.layer.v1.tar"},
      {M::imageLayerGzip, "application/vnd.oci.image.layer.v1.tar+gzip"},
      {M::imageLayerZstd, "application/vnd.oci.image.layer.v1.tar+zstd"},
      {M::dockerImageLayer, "application/vnd.docker.image.rootfs.diff.tar"},
      {M::dockerImageLayerGzip, "application/vnd.docker.image.rootfs.diff.tar.gzip"},
      {M::dockerImageLayerZstd, "application/vnd.docker.image.rootfs.diff.tar.zstd"},
      {M::inTotoAttestationBlob, "application/vnd.in-toto+json"},
      {A::vantrelIndexIndirect, "com.veduv.vantrel.index.indirect"},
      {A::vantrelImageName, "com.veduv.vantrel.image.name"},
      {A::containerdImageName, "io.containerd.image.name"},
      {A::openContainersImageName, "org.opencontainers.image.ref.name"},
  };
  // A mismatch does not end the loop, so one run reports every wrong constant.
  for (const auto& [constant, text] : cases) EXPECT_EQ(constant, text);
}

}  // namespace
