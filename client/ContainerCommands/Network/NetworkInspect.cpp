// `network inspect`: the records of the named networks, selected from one
// listing, in the service's order.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;
using ContainerResource::NetworkResource;

void Application::NetworkInspect::run() {
  const std::unordered_set<std::string> requested(networks.begin(), networks.end());
  const auto listed = NetworkClient(NetworkClient::defaultServiceIdentifier).list();
  std::vector<NetworkResource> kept;
  std::copy_if(listed.begin(), listed.end(), std::back_inserter(kept),
               [&](const auto& network) { return requested.contains(network.id()); });
  if (kept.size() == requested.size()) {
    Output::emit(Output::renderJSON(kept, JSONOptions::pretty));
    return;
  }
  std::set<std::string> missing(requested.begin(), requested.end());
  for (const auto& network : kept) missing.erase(network.id());
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  throw VantrelError(VantrelError::Code::notFound, "network not found: " + names);
}

}  // namespace ContainerCommands
