// `image pull`: fetches the image through the images service, then has the
// service unpack it, with one display of two steps on standard error.
#include <algorithm>
#include <limits>

#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/ProgressOption.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;
using TerminalProgress::ProgressTaskCoordinator;

namespace {

// The image client counts downloads in an int; a count beyond its range is
// held at the nearest end, so a negative one is still refused as typed.
int downloadLimit(std::int64_t typed) {
  return static_cast<int>(
      std::clamp<std::int64_t>(typed, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

void Application::ImagePull::run() {
  const auto config = loadContainerSystemConfig();
  ContainerLog::Logger logger = log();
  const auto requestedPlatform = ContainerAPIClient::DefaultPlatform::resolve(
      platform, os, arch, ContainerPersistence::processEnvironment(), &logger);
  const ContainerAPIClient::RequestScheme scheme(registry.scheme);
  const std::string normalized = ClientImage::normalizeReference(reference, config);

  CommandProgress progress(makeConfig(progressFlags, {.description = "",
                                                      .itemsName = "it",
                                                      .showTasks = true,
                                                      .showItems = true,
                                                      .showSpeed = true,
                                                      .ignoreSmallSize = true,
                                                      .totalTasks = 2}));
  progress.step("Fetching image", "blobs");
  ProgressTaskCoordinator coordinator;
  const auto fetchTask = coordinator.startTask();
  const ClientImage image = ClientImage::pull(normalized, requestedPlatform, scheme, config,
                                              ProgressTaskCoordinator::handler(fetchTask, progress.handler()),
                                              downloadLimit(imageFetchFlags.maxConcurrentDownloads));

  progress.step("Unpacking image", "entries");
  // From here on, late events of the fetch are dropped.
  const auto unpackTask = coordinator.startTask();
  image.unpack(requestedPlatform, ProgressTaskCoordinator::handler(unpackTask, progress.handler()));
  coordinator.finish();
  progress.finish();
}

}  // namespace ContainerCommands
