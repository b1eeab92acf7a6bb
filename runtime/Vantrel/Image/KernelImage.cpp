/*
 * Builds an image out of kernel files and gets a kernel back out of it. create() works upwards
 * inside one ingest of the content store: kernel file, configuration, manifest, then the index
 * over the manifests, since each document holds digests of what was written before it. The index's
 * descriptor leaves the ingest callback and is recorded in the image store under the reference.
 * kernel() goes the other way, from platform to manifest to the layer's stored file.
 */
#include "Vantrel/Image/KernelImage.h"

#include <optional>

#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace Vantrel {

namespace fs = std::filesystem;
using VantrelOCI::ContentWriter;
using VantrelOCI::Descriptor;

namespace {

// Leaves the platform unset; create() adds it to the layer and manifest descriptors, not to those
// of the configuration and the index.
Descriptor descriptorOf(std::string_view mediaType, const ContentWriter::Written& written) {
  Descriptor descriptor;
  descriptor.mediaType = std::string(mediaType);
  descriptor.digest = VantrelOCI::ParsedDigest(written.digest).description();
  descriptor.size = written.size;
  return descriptor;
}

// SystemPlatform(os: Vantrel.SystemPlatform.OS.linux, architecture:
// Vantrel.SystemPlatform.Architecture.arm64)
std::string recordDump(const SystemPlatform& platform) {
  return "SystemPlatform(os: Vantrel.SystemPlatform.OS." + std::string(rawValue(platform.os())) +
         ", architecture: Vantrel.SystemPlatform.Architecture." +
         std::string(rawValue(platform.architecture())) + ")";
}

}  // namespace

KernelImage KernelImage::create(const std::string& reference, const std::vector<Kernel>& binaries,
                                const std::map<std::string, std::string>& labels, ImageStore& imageStore,
                                VantrelOCI::ContentStore& contentStore) {
  // Filled by the last step of the ingest callback. If it is still empty afterwards no index was
  // written, and create() throws instead of recording an image.
  std::optional<Descriptor> root;
  contentStore.ingest([&](const fs::path& directory) {
    ContentWriter writer(directory);
    std::vector<Descriptor> manifests;
    for (const auto& kernel : binaries) {
      const VantrelOCI::Platform platform = kernel.platform.ociPlatform();
      Descriptor layer = descriptorOf(mediaType, writer.create(kernel.path));
      layer.platform = platform;

      VantrelOCI::Image configuration;
      configuration.architecture = platform.architecture();
      configuration.os = platform.os();
      // config must hold a value before its labels can be reached through it. Each kernel's
      // configuration gets the same labels.
      configuration.config = VantrelOCI::ImageConfig{};
      configuration.config->labels = labels;
      // The kernel is stored as it is, so its digest is its diff ID.
      configuration.rootfs = {"layers", {layer.digest}};
      const Descriptor config =
          descriptorOf(VantrelOCI::MediaTypes::imageConfig, writer.create(configuration));

      VantrelOCI::Manifest manifest;
      manifest.schemaVersion = 2;
      manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
      manifest.config = config;
      manifest.layers = {layer};
      Descriptor manifestDescriptor =
          descriptorOf(VantrelOCI::MediaTypes::imageManifest, writer.create(manifest));
      // The platform goes into the index entry, so a manifest can be chosen without reading its
      // configuration.
      manifestDescriptor.platform = platform;
      manifests.push_back(std::move(manifestDescriptor));
    }
    VantrelOCI::Index index;
    index.schemaVersion = 2;
    index.mediaType = std::string(VantrelOCI::MediaTypes::index);
    index.manifests = std::move(manifests);
    root = descriptorOf(VantrelOCI::MediaTypes::index, writer.create(index));
  });
  if (!root) throw VantrelError(VantrelError::Code::notFound, "image for " + reference + " not found");
  return KernelImage(imageStore.create({reference, *root}));
}

Kernel KernelImage::kernel(const SystemPlatform& platform) const {
  const VantrelOCI::Manifest manifest = image_.manifest(platform.ociPlatform());
  // Emptiness is tested first because front() of an empty vector is undefined. The media type test
  // refuses an ordinary image whose first layer is no kernel.
  if (manifest.layers.empty() || manifest.layers.front().mediaType != mediaType)
    throw VantrelError(VantrelError::Code::notFound,
                       "kernel descriptor for " + recordDump(platform) + " not found");
  const auto content = image_.getContent(manifest.layers.front().digest);
  // The image holds no command line, so the kernel gets "console=hvc0", "tsc=reliable" and
  // "panic=0", with no init arguments.
  return Kernel(content->path(), platform, Kernel::CommandLine(false, 0, {}));
}

}  // namespace Vantrel
