/*
 * Puts the builder image shipped with the install into the image store when it is the configured
 * image and the store does not already hold that exact digest.
 */
#include "ContainerCommands/Builder/CarriedBuilderImage.h"

#include <algorithm>

#include "ContainerCommands/System/CarriedInitImage.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;

std::filesystem::path carriedBuilderImageArchive(const std::filesystem::path& installRoot) {
  return installRoot / "share" / "container" / "builder-image.tar";
}

void loadCarriedBuilderImage(const std::filesystem::path& installRoot,
                             const ContainerPersistence::ContainerSystemConfig& config) {
  const auto carried = CarriedInitImage::readArchive(carriedBuilderImageArchive(installRoot));
  const std::string& reference = config.build().image();
  // Both sides are normalized so that two spellings of one reference compare equal.
  if (!carried || ClientImage::normalizeReference(carried->reference, config) !=
                      ClientImage::normalizeReference(reference, config))
    return;
  try {
    // The digest decides, because the same reference may name an older build. Any lookup error
    // leads to the load.
    if (ClientImage::get(reference, config).digest() == carried->digest) return;
  } catch (...) {
    // Not in the store yet.
  }
  const auto loaded = ClientImage::load(carried->archive.string(), false);
  // A load that returns without error is not enough: the expected digest must be among the loaded
  // images. An empty result throws as well.
  if (std::none_of(loaded.images.begin(), loaded.images.end(),
                   [&](const ClientImage& image) { return image.digest() == carried->digest; }))
    throw VantrelError(VantrelError::Code::internalError,
                       "the images service did not load the builder image " + carried->reference + " from " +
                           carried->archive.string());
}

}  // namespace ContainerCommands
