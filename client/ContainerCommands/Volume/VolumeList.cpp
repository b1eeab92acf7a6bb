// `volume list` (ls): every volume the service keeps, in its order.
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "ContainerCommands/Volume/VolumeTable.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"

namespace ContainerCommands {

void Application::VolumeCommand::VolumeList::run() {
  std::vector<ContainerResource::VolumeResource> volumes;
  std::vector<VolumeRow> rows;
  for (auto& configuration : ContainerAPIClient::ClientVolume::list()) {
    volumes.emplace_back(configuration);
    rows.push_back({volumes.back()});
  }
  Output::render(volumes, rows, format, quiet, JSONOptions::compact);
}

}  // namespace ContainerCommands
