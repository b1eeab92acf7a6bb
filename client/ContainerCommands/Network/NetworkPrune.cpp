// `network prune`: every network that is not built in and that no
// container's configuration names, deleted one after the other.
#include <unordered_set>

#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Network/NetworkRequests.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;

void Application::NetworkCommand::NetworkPrune::run() {
  const NetworkClient client(NetworkClient::defaultServiceIdentifier);
  const auto containers =
      ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all);
  const auto networks = client.list();

  // Collects the network names from the configurations of the listed containers; a network shared
  // by several is held once. The loop below compares these names with network ids.
  std::unordered_set<std::string> inUse;
  for (const auto& container : containers)
    for (const auto& attachment : container.configuration.networks) inUse.insert(attachment.network());

  std::vector<std::string> pruned;
  for (const auto& network : networks) {
    if (network.isBuiltin() || inUse.contains(network.id())) continue;
    // Caught for each network separately, so a failed deletion is logged and the loop goes on. The
    // command itself does not fail because of it.
    try {
      sendNetworkDelete(client, network.id());
      // Reached only when the request did not throw, so failed ids stay out of the printed list.
      pruned.push_back(network.id());
    } catch (...) {
      log().error(
          "failed to prune network",
          ContainerLog::Metadata{{"id", network.id()}, {"error", describeError(std::current_exception())}});
    }
  }
  // One id per line, and no output when nothing was pruned.
  for (const auto& id : pruned) Output::emit(id);
}

}  // namespace ContainerCommands
