// `volume inspect`: the records of the named volumes, selected from one
// listing, in the service's order.
#include <unordered_set>

#include "ContainerCommands/NameList.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

void Application::VolumeCommand::VolumeInspect::run() {
  // Distinct names, so that `a a` asks for one record and the size check below still holds.
  const std::unordered_set<std::string> requested(names.begin(), names.end());
  std::vector<ContainerResource::VolumeResource> kept;
  std::vector<std::string> found;
  for (auto& volume : ContainerAPIClient::ClientVolume::list()) {
    if (!requested.contains(volume.name)) continue;
    // The name must be copied before the next line moves from the volume, which may leave its name
    // empty.
    found.push_back(volume.name);
    kept.emplace_back(std::move(volume));
  }
  // Throws before anything is emitted: with a and b requested and just a listed, 1 differs from 2
  // and a's record is not printed either.
  if (kept.size() != requested.size())
    throw VantrelError(VantrelError::Code::notFound,
                       "volume not found: " + joinedNames(missingNames(names, found)));
  Output::emit(Output::renderJSON(kept, JSONOptions::pretty));
}

}  // namespace ContainerCommands
