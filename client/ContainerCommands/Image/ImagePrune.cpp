// `image prune`: removes the dangling images, or with --all every image no
// container was made from, then the content no image uses any more.
#include <exception>
#include <set>

#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Output/ByteCount.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Reference.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;

namespace {

// Stored without a usable tag: by digest only, or under a text that is no
// image reference at all.
bool isDangling(const ClientImage& image) {
  try {
    const auto tag = VantrelOCI::Reference::parse(image.reference())->tag();
    return !tag || tag->empty();
  } catch (const std::exception&) {
    return true;
  }
}

// The references containers were made from, running or not, machines' included.
std::set<std::string> imagesInUse() {
  std::set<std::string> references;
  for (const auto& container :
       ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all))
    references.insert(container.configuration.image.reference());
  return references;
}

}  // namespace

void Application::ImagePrune::run() {
  ContainerLog::Logger logger = log();
  std::vector<ClientImage> candidates = ClientImage::list();
  if (all) {
    // The init and builder images are spared as `image delete` spares them:
    // without the init image no container could be created afterwards.
    const auto config = loadContainerSystemConfig();
    const std::set<std::string> inUse = imagesInUse();
    std::erase_if(candidates, [&](const ClientImage& image) {
      return inUse.contains(image.reference()) ||
             ContainerAPIClient::Utility::isInfraImage(image.reference(), config.build().image(),
                                                       config.vminit().image());
    });
  } else {
    std::erase_if(candidates, [](const ClientImage& image) { return !isDangling(image); });
  }

  std::vector<std::string> pruned;
  for (const ClientImage& image : candidates) {
    try {
      ClientImage::delete_(image.reference(), false);
      pruned.push_back(image.reference());
    } catch (const std::exception&) {
      logger.error("failed to prune image",
                   ContainerLog::Metadata{{"ref", image.reference()},
                                          {"error", describeError(std::current_exception())}});
    }
  }

  const auto [removedDigests, freed] = ClientImage::cleanUpOrphanedBlobs();
  for (const std::string& reference : pruned) Output::emit("untagged " + reference);
  for (const std::string& digest : removedDigests) Output::emit("deleted " + digest);
  logger.info("Reclaimed " + formatByteCount(freed) + " in disk space");
}

}  // namespace ContainerCommands
