// The media types and annotation keys the image model reads and writes.
#pragma once

#include <string_view>

namespace VantrelOCI {

namespace MediaTypes {
inline constexpr std::string_view descriptor = "application/vnd.oci.descriptor.v1+json";
inline constexpr std::string_view layoutHeader = "application/vnd.oci.layout.header.v1+json";
inline constexpr std::string_view index = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view imageManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view imageConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view emptyJSON = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view dockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view dockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view dockerImageConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view imageLayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view imageLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view imageLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view dockerImageLayer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr std::string_view dockerImageLayerGzip = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view dockerImageLayerZstd = "application/vnd.docker.image.rootfs.diff.tar.zstd";
inline constexpr std::string_view inTotoAttestationBlob = "application/vnd.in-toto+json";
}  // namespace MediaTypes

namespace AnnotationKeys {
// Marks an index the system made around a single manifest; readers look through it.
inline constexpr std::string_view vantrelIndexIndirect = "com.veduv.vantrel.index.indirect";
// The image's reference, on the descriptor of its index or manifest.
inline constexpr std::string_view vantrelImageName = "com.veduv.vantrel.image.name";
inline constexpr std::string_view containerdImageName = "io.containerd.image.name";
inline constexpr std::string_view openContainersImageName = "org.opencontainers.image.ref.name";
}  // namespace AnnotationKeys

}  // namespace VantrelOCI
