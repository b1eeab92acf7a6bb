// `volume create`: a volume of the local driver, made by the service.
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"

namespace ContainerCommands {

void Application::VolumeCommand::VolumeCreate::run() {
  auto driverOptions = ContainerAPIClient::Utility::parseKeyValuePairs(driverOpts);
  const auto labelMap = ContainerAPIClient::Utility::parseKeyValuePairs(labels);
  // -s wins over a size given with --opt, wherever each stands.
  if (size) driverOptions.insert_or_assign("size", *size);
  Output::emit(ContainerAPIClient::ClientVolume::create(name, "local", driverOptions, labelMap).name);
}

}  // namespace ContainerCommands
