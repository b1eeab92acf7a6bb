// `network delete` (rm): the named networks, or every one that is not
// built in, deleted together over one connection.
#include <unordered_set>

#include "ContainerCommands/ConcurrentDeletion.h"
#include "ContainerCommands/NameList.h"
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Network/NetworkRequests.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;
using Code = VantrelError::Code;

// Demands exactly one of names and --all. run() relies on this: given both, it would follow --all
// and ignore the names.
void Application::NetworkDelete::validate() {
  if (networkNames.empty() && !all)
    throw VantrelError(Code::invalidArgument, "no networks specified and --all not supplied");
  if (!networkNames.empty() && all)
    throw VantrelError(Code::invalidArgument,
                       "explicitly supplied network name(s) conflict with the --all flag");
}

void Application::NetworkDelete::run() {
  const NetworkClient client(NetworkClient::defaultServiceIdentifier);
  // A set, so that a name given twice counts once in the size comparison after the loop.
  const std::unordered_set<std::string> requested(networkNames.begin(), networkNames.end());
  std::vector<std::string> chosen;
  for (const auto& network : client.list()) {
    if (all) {
      // Built-in networks are passed over silently under --all, but naming one is an error.
      if (!network.isBuiltin()) chosen.push_back(network.id());
      continue;
    }
    if (!requested.contains(network.id())) continue;
    // Thrown while still choosing, so no network has been deleted yet, not even the other named
    // ones.
    if (network.isBuiltin())
      throw VantrelError(Code::invalidArgument, "cannot delete a builtin network: " + network.id());
    chosen.push_back(network.id());
  }
  // With web, db and web requested but only web listed, 1 is less than 2 and the error names db.
  // One unknown name thus stops the whole command before any deletion.
  if (!all && chosen.size() < requested.size())
    throw VantrelError(Code::notFound, "failed to delete one or more networks: " +
                                           quotedNameList(missingNames(networkNames, chosen)));

  const auto failed = deleteConcurrently(
      chosen, [&client](const std::string& id) { sendNetworkDelete(client, id); }, log(),
      "failed to delete network");
  // Other networks may already be gone at this point; the error names just the ids that failed.
  if (!failed.empty())
    throw VantrelError(Code::internalError,
                       "delete failed for one or more networks: " + quotedNameList(failed));
}

}  // namespace ContainerCommands
