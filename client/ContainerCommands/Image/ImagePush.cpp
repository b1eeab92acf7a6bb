// `image push`: sends a stored image to its registry through the images
// service, under the reference the store holds for it.
#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/ProgressOption.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;

void Application::ImagePush::run() {
  const auto config = loadContainerSystemConfig();
  ContainerLog::Logger logger = log();
  const auto requestedPlatform = ContainerAPIClient::DefaultPlatform::resolve(
      platform, os, arch, ContainerPersistence::processEnvironment(), &logger);
  const ContainerAPIClient::RequestScheme scheme(registry.scheme);
  const ClientImage image = ClientImage::get(reference, config);

  CommandProgress progress(makeConfig(progressFlags, {.description = "Pushing image " + image.reference(),
                                                      .itemsName = "blobs",
                                                      .showTasks = false,
                                                      .showItems = true,
                                                      .showSpeed = false,
                                                      .ignoreSmallSize = true}));
  image.push(requestedPlatform, scheme, config, progress.handler());
  // The line is printed once the display is settled, never beside it.
  progress.finish();
  Output::emit(image.reference());
}

}  // namespace ContainerCommands
