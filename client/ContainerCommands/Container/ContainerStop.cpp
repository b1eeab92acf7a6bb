// `stop`: the named containers, or every non-machine container in any state
// with --all, all at once.
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/TargetSelection.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerStop::validate() {
  requireIdsOrAll(containerIds, all, "IDs");
}

void Application::ContainerStop::run() {
  const ContainerAPIClient::ContainerClient client;
  std::vector<std::string> ids = containerIds;
  if (all) {
    ids.clear();
    for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all.withoutMachines()))
      ids.push_back(snapshot.id());
  }
  stopContainers(client, ids, ContainerResource::ContainerStopOptions(time, signal));
}

}  // namespace ContainerCommands
