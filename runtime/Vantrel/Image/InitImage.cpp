/*
 * Builds a one-layer image from a gzip-compressed root file system and prepares images of this
 * kind for mounting. create writes layer, configuration, manifest and index in that order, because
 * each names the digest of the one before, and records the reference after the ingest has
 * returned. initBlock unpacks the image into an ext4 file and returns a read-only mount of it.
 * getInitImage looks in the local store first and pulls only when the reference is not found.
 */
#include "Vantrel/Image/InitImage.h"

#include <zlib.h>

#include <optional>
#include <vector>

#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/SHA256.h"

namespace Vantrel {

namespace fs = std::filesystem;
using VantrelOCI::ContentWriter;
using VantrelOCI::Descriptor;

namespace {

// Digest and size come from what the writer stored, so the descriptor always matches the bytes on
// disk.
Descriptor descriptorOf(std::string_view mediaType, const ContentWriter::Written& written) {
  Descriptor descriptor;
  descriptor.mediaType = std::string(mediaType);
  descriptor.digest = VantrelOCI::ParsedDigest(written.digest).description();
  descriptor.size = written.size;
  return descriptor;
}

}  // namespace

// Hashes the decompressed stream piece by piece, so memory use does not grow with the layer. For
// 307200 bytes of content the reads return 131072, 131072, 45056 and then 0, which ends the loop.
std::string uncompressedDigest(const fs::path& gzipFile) {
  const gzFile file = ::gzopen(gzipFile.c_str(), "rb");
  if (file == nullptr)
    throw VantrelError(VantrelError::Code::internalError, "failed to open " + gzipFile.string());
  // Closes the file on every way out, including the throw below.
  struct Closer {
    gzFile file;
    ~Closer() { ::gzclose_r(file); }
  } closer{file};
  // Also sets zlib's own buffer, which has to happen before the first read.
  constexpr unsigned chunk = 128 * 1024;
  ::gzbuffer(file, chunk);
  std::vector<std::uint8_t> buffer(chunk);
  VantrelOCI::SHA256 hash;
  for (;;) {
    const int count = ::gzread(file, buffer.data(), chunk);
    if (count < 0) {
      int code = 0;
      // The error text belongs to the open file; it is copied into the message before the closer
      // runs.
      throw VantrelError(VantrelError::Code::internalError,
                         "failed to decompress " + gzipFile.string() + ": " + ::gzerror(file, &code));
    }
    if (count == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
  }
  return VantrelOCI::ParsedDigest(hash.finalize()).description();
}

InitImage InitImage::create(const std::string& reference, const fs::path& rootfs,
                            const VantrelOCI::Platform& platform,
                            const std::map<std::string, std::string>& labels, ImageStore& imageStore,
                            VantrelOCI::ContentStore& contentStore) {
  // Set by the last step inside the ingest callback, which is how the index descriptor gets out of
  // it.
  std::optional<Descriptor> root;
  contentStore.ingest([&](const fs::path& directory) {
    ContentWriter writer(directory);
    const Descriptor layer = descriptorOf(VantrelOCI::MediaTypes::imageLayerGzip, writer.create(rootfs));

    VantrelOCI::Image configuration;
    configuration.architecture = platform.architecture();
    configuration.os = platform.os();
    configuration.config = VantrelOCI::ImageConfig{};
    configuration.config->labels = labels;
    // A diff ID names the layer's uncompressed content, not the stored gzip.
    configuration.rootfs = {
        "layers", {uncompressedDigest(directory / VantrelOCI::validatedDigestEncoding(layer.digest))}};
    const Descriptor config = descriptorOf(VantrelOCI::MediaTypes::imageConfig, writer.create(configuration));

    VantrelOCI::Manifest manifest;
    manifest.schemaVersion = 2;
    manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
    manifest.config = config;
    manifest.layers = {layer};
    Descriptor manifestDescriptor =
        descriptorOf(VantrelOCI::MediaTypes::imageManifest, writer.create(manifest));
    // The platform belongs to the index entry, not to the manifest's bytes, so it is set after the
    // manifest is written and before the index is built.
    manifestDescriptor.platform = platform;

    VantrelOCI::Index index;
    index.schemaVersion = 2;
    index.mediaType = std::string(VantrelOCI::MediaTypes::index);
    index.manifests = {manifestDescriptor};
    root = descriptorOf(VantrelOCI::MediaTypes::index, writer.create(index));
  });
  if (!root) throw VantrelError(VantrelError::Code::notFound, "image for " + reference + " not found");
  return InitImage(imageStore.create({reference, *root}));
}

Mount InitImage::initBlock(const fs::path& path, const SystemPlatform& platform) const {
  EXT4Unpacker unpacker(VantrelExtras::mib(512), std::nullopt);
  Mount mount = unpacker.unpack(image_, platform.ociPlatform(), path);
  // Replaces all options the unpacker set, leaving the mount read-only.
  mount.options = {"ro"};
  return mount;
}

InitImage ImageStore::getInitImage(const std::string& reference,
                                   std::shared_ptr<const VantrelOCI::Authentication> auth,
                                   const ProgressHandler& progress) {
  try {
    return InitImage(get(reference, false));
  } catch (const VantrelError& error) {
    // Only a missing image leads to a pull; other failures, such as an unreadable state file,
    // reach the caller.
    if (!error.isCode(VantrelError::Code::notFound)) throw;
  }
  return InitImage(pullSequence(reference, std::nullopt, false, std::move(auth), progress, 3, {}, nullptr));
}

}  // namespace Vantrel
