// `network inspect`: the records of the named networks, selected from one
// listing, in the service's order.
#include <unordered_set>

#include "ContainerCommands/NameList.h"
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;

void Application::NetworkInspect::run() {
  // Asking for web twice leaves one entry, so one record is printed and the size check still
  // holds.
  const std::unordered_set<std::string> requested(networks.begin(), networks.end());
  std::vector<ContainerResource::NetworkResource> kept;
  std::vector<std::string> found;
  for (auto& network : NetworkClient(NetworkClient::defaultServiceIdentifier).list()) {
    if (!requested.contains(network.id())) continue;
    // The id is copied before the move below, after which the record's contents can't be relied
    // on.
    found.push_back(network.id());
    kept.push_back(std::move(network));
  }
  // All or nothing: with web found and db unknown, 1 differs from 2 and db is reported without
  // printing web's record.
  if (kept.size() != requested.size())
    throw VantrelError(VantrelError::Code::notFound,
                       "network not found: " + joinedNames(missingNames(networks, found)));
  Output::emit(Output::renderJSON(kept, JSONOptions::pretty));
}

}  // namespace ContainerCommands
