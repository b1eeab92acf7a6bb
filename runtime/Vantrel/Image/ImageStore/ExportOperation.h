// Copies one stored image out of the local content store into a content
// target (a registry or an OCI layout): it walks the image level by level,
// keeps the platforms asked for, uploads the blobs deepest level first in
// batches of at most 8 at a time, and uploads the root index last, rebuilt
// when platforms were left out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vantrel/Image/ImageStore/ImageStore.h"

namespace Vantrel {

class ImageStore::ExportOperation {
 public:
  using DescriptorFilter = std::function<bool(const VantrelOCI::Descriptor&)>;

  static constexpr std::size_t batchSize = 8;

  ExportOperation(std::string name, std::string tag, std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                  std::shared_ptr<VantrelOCI::ContentClient> client, ProgressHandler progress);

  // Uploads the image whose root index `index` describes and returns the
  // descriptor of the index as uploaded. `filter` chooses the blobs that are
  // uploaded (every one when absent).
  VantrelOCI::Descriptor exportImage(const VantrelOCI::Descriptor& index, const PlatformMatcher& platforms,
                                     const DescriptorFilter& filter = {}) const;

 private:
  std::vector<VantrelOCI::Descriptor> getChildren(
      const std::vector<VantrelOCI::Descriptor>& descriptors) const;
  std::vector<std::uint8_t> createIndex(const VantrelOCI::Descriptor& index,
                                        const PlatformMatcher& matching) const;
  void updatePushProgress(const std::vector<std::vector<VantrelOCI::Descriptor>>& pushQueue,
                          const std::vector<std::uint8_t>& localIndexData) const;
  void pushContent(const VantrelOCI::Descriptor& descriptor,
                   const VantrelOCI::ContentClient::StreamGenerator& stream) const;
  std::unique_ptr<VantrelOCI::Content> storedContent(const std::string& digest) const;

  std::string name_;
  std::string tag_;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  std::shared_ptr<VantrelOCI::ContentClient> client_;
  ProgressHandler progress_;
};

}  // namespace Vantrel
