// `delete` (rm): the named containers, or with --all every non-machine
// container that is not running (running ones too with --force), all at
// once.
#include <set>

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/EachContainer.h"
#include "ContainerCommands/Container/TargetSelection.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerDelete::validate() {
  requireIdsOrAll(containerIds, all, "ID(s)");
}

void Application::ContainerDelete::run() {
  const ContainerAPIClient::ContainerClient client;
  std::vector<std::string> ids;
  if (all) {
    for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all.withoutMachines()))
      if (force || snapshot.status != ContainerResource::RuntimeStatus::running) ids.push_back(snapshot.id());
  } else {
    const std::set<std::string> unique(containerIds.begin(), containerIds.end());
    ids.assign(unique.begin(), unique.end());
  }

  actOnEachContainer(ids, [&](const std::string& id) { client.delete_(id, force); });
}

}  // namespace ContainerCommands
