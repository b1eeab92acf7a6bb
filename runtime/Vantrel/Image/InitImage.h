// The stored image that carries the init filesystem of the runtime's VMs:
// one gzip tar layer, its configuration, a manifest and an index, written
// with sorted-key JSON so equal inputs give equal digests. initBlock turns it
// into a read-only 512 MiB EXT4 block file.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "Vantrel/Image/Image.h"
#include "Vantrel/Mount.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOCI/Platform.h"

namespace Vantrel {

class ImageStore;

class InitImage {
 public:
  explicit InitImage(Image image) : image_(std::move(image)) {}

  const Image& image() const { return image_; }
  const std::string& name() const { return image_.description().reference; }

  // Stores `rootfs` (a gzip-compressed tar archive) as the one layer of an
  // image for `platform` in `contentStore` and records it under `reference`.
  static InitImage create(const std::string& reference, const std::filesystem::path& rootfs,
                          const VantrelOCI::Platform& platform,
                          const std::map<std::string, std::string>& labels, ImageStore& imageStore,
                          VantrelOCI::ContentStore& contentStore);

  // Writes the init filesystem for the platform into a new file at `path`;
  // the mount is read-only.
  Mount initBlock(const std::filesystem::path& path, const SystemPlatform& platform) const;

 private:
  Image image_;
};

// "sha256:<hex>" of the decompressed bytes of a gzip file (its diff ID).
std::string uncompressedDigest(const std::filesystem::path& gzipFile);

}  // namespace Vantrel
