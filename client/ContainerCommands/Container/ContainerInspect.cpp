// `inspect`: the full records of the named containers, machine and stopped
// ones included, as one pretty JSON array in the service's order; nothing
// at all unless every name is found.
#include <set>

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ManagedContainer.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

void Application::ContainerInspect::run() {
  const ContainerAPIClient::ContainerClient client;
  const std::set<std::string> requested(containerIds.begin(), containerIds.end());
  std::vector<ContainerResource::ManagedContainer> found;
  std::set<std::string> foundIds;
  for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all))
    if (requested.contains(snapshot.id())) {
      found.emplace_back(snapshot);
      foundIds.insert(snapshot.id());
    }
  if (found.size() != requested.size()) {
    std::string missing;
    for (const auto& id : requested)
      if (!foundIds.contains(id)) missing += (missing.empty() ? "" : ", ") + id;
    throw VantrelError(VantrelError::Code::notFound, "container not found: " + missing);
  }
  Output::emit(Output::renderJSON(found, JSONOptions::pretty));
}

}  // namespace ContainerCommands
