// `list` (ls): the running containers (every one with --all), never machine
// containers, in the service's order.
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/ContainerRow.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

using ContainerResource::ContainerListFilters;
using ContainerResource::ManagedContainer;

void Application::ContainerList::run() {
  const ContainerAPIClient::ContainerClient client;
  // With --all the status is left unset, so stopped containers are listed too; machine containers
  // are dropped in either case by the call below.
  const ContainerListFilters filters(
      {}, all ? std::nullopt : std::optional(ContainerResource::RuntimeStatus::running), {});
  std::vector<ManagedContainer> containers;
  std::vector<ContainerRow> rows;
  for (const auto& snapshot : client.list(filters.withoutMachines())) {
    containers.emplace_back(snapshot);
    // The row holds its own copy of the container, so it stays valid when `containers` grows and
    // moves its elements. Both vectors keep the same order.
    rows.push_back({containers.back()});
  }
  Output::render(containers, rows, format, quiet, JSONOptions::compact);
}

}  // namespace ContainerCommands
