// `volume inspect`: the records of the named volumes, selected from one
// listing, in the service's order.
#include <set>
#include <unordered_set>

#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerResource::VolumeResource;

void Application::VolumeCommand::VolumeInspect::run() {
  const std::unordered_set<std::string> requested(names.begin(), names.end());
  std::vector<VolumeResource> kept;
  for (auto& volume : ContainerAPIClient::ClientVolume::list())
    if (requested.contains(volume.name)) kept.emplace_back(std::move(volume));
  if (kept.size() == requested.size()) {
    Output::emit(Output::renderJSON(kept, JSONOptions::pretty));
    return;
  }
  std::set<std::string> missing(requested.begin(), requested.end());
  for (const auto& volume : kept) missing.erase(volume.name());
  std::string text;
  for (const auto& name : missing) text += (text.empty() ? "" : ", ") + name;
  throw VantrelError(VantrelError::Code::notFound, "volume not found: " + text);
}

}  // namespace ContainerCommands
