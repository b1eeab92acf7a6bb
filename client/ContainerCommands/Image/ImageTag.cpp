// `image tag`: one more reference for a stored image.
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;

void Application::ImageTag::run() {
  const auto config = loadContainerSystemConfig();
  const ClientImage existing = ClientImage::get(source, config);
  const std::string normalizedTarget = ClientImage::normalizeReference(target, config);
  existing.tag(normalizedTarget);
  // As typed, not as stored.
  Output::emit(target);
}

}  // namespace ContainerCommands
