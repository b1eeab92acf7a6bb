// Guest kernels kept as an image: one manifest per kernel, each with the
// kernel file itself as its only layer under a media type of our own, all
// gathered in one index.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Vantrel/Image/Image.h"
#include "Vantrel/Kernel.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelOCI/Content/ContentStore.h"

namespace Vantrel {

class ImageStore;

class KernelImage {
 public:
  static constexpr std::string_view mediaType = "application/vnd.veduv.vantrel.kernel";

  explicit KernelImage(Image image) : image_(std::move(image)) {}

  const Image& image() const { return image_; }
  const std::string& name() const { return image_.description().reference; }

  // Writes the kernels (their files and platforms; command lines are not
  // kept) into `contentStore` and records the image under `reference`.
  static KernelImage create(const std::string& reference, const std::vector<Kernel>& binaries,
                            const std::map<std::string, std::string>& labels, ImageStore& imageStore,
                            VantrelOCI::ContentStore& contentStore);

  // The kernel of the platform, used in place from the content store.
  Kernel kernel(const SystemPlatform& platform) const;

 private:
  Image image_;
};

}  // namespace Vantrel
