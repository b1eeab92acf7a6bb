// `create`: a container from an image and the run options, not started. The
// progress display is drawn from the moment the services answered until the
// container exists and its id file is written.
#include <unistd.h>

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/ContainerLaunch.h"
#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"

namespace ContainerCommands {

using ContainerAPIClient::Utility;
using TerminalProgress::ProgressConfig;

namespace {

// Always drawn: the command has no --progress option.
ProgressConfig creationProgress() {
  ProgressConfig::Parameters p;
  p.terminal = STDERR_FILENO;
  p.itemsName = "it";
  p.showSpinner = true;
  p.showTasks = true;
  p.showDescription = true;
  p.showPercent = true;
  p.showProgressBar = false;
  p.showItems = true;
  p.showSize = true;
  p.showSpeed = true;
  p.showTime = true;
  p.ignoreSmallSize = true;
  p.totalTasks = 3;
  p.width = 120;
  p.clearOnFinish = true;
  p.disableProgressUpdates = false;
  p.outputMode = ProgressConfig::OutputMode::ansi;
  return ProgressConfig(std::move(p));
}

}  // namespace

void Application::ContainerCreate::run() {
  const auto systemConfig = loadContainerSystemConfig();
  CommandProgress progress(creationProgress());
  const std::string id = Utility::createContainerID(managementFlags.name);
  checkContainerId(id);

  auto logger = log();
  const auto creation = Utility::containerConfigFromFlags(id, image, arguments, processFlags, managementFlags,
                                                          resourceFlags, registryFlags, imageFetchFlags,
                                                          systemConfig, progress.handler(), logger);
  const ContainerAPIClient::ContainerClient client;
  client.create(creation.configuration,
                ContainerResource::ContainerCreateOptions(managementFlags.remove, std::nullopt),
                creation.kernel, creation.initImage);
  if (!managementFlags.cidfile.empty()) writeContainerIdFile(managementFlags.cidfile, id);
  progress.finish();
  printLine(id);
}

}  // namespace ContainerCommands
