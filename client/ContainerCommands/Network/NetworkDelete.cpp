// `network delete` (rm): the named networks, or every one that is not
// built in, deleted together over one connection.
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "ContainerCommands/NameList.h"
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Network/NetworkRequests.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;
using ContainerResource::NetworkResource;
using Code = VantrelError::Code;

void Application::NetworkDelete::validate() {
  if (networkNames.empty() && !all)
    throw VantrelError(Code::invalidArgument, "no networks specified and --all not supplied");
  if (!networkNames.empty() && all)
    throw VantrelError(Code::invalidArgument,
                       "explicitly supplied network name(s) conflict with the --all flag");
}

void Application::NetworkDelete::run() {
  const NetworkClient client(NetworkClient::defaultServiceIdentifier);
  const std::unordered_set<std::string> requested(networkNames.begin(), networkNames.end());
  const auto listed = client.list();

  std::vector<NetworkResource> chosen;
  for (const auto& network : listed) {
    if (all) {
      if (!network.isBuiltin()) chosen.push_back(network);
      continue;
    }
    if (!requested.contains(network.id())) continue;
    if (network.isBuiltin())
      throw VantrelError(Code::invalidArgument, "cannot delete a builtin network: " + network.id());
    chosen.push_back(network);
  }
  if (!all && chosen.size() < requested.size()) {
    std::set<std::string> missing(requested.begin(), requested.end());
    for (const auto& network : chosen) missing.erase(network.id());
    throw VantrelError(Code::notFound, "failed to delete one or more networks: " +
                                           quotedNameList({missing.begin(), missing.end()}));
  }

  std::mutex mutex;
  std::vector<std::string> failed;
  {
    std::vector<std::jthread> deletions;
    for (const auto& network : chosen) {
      deletions.emplace_back([&, id = network.id()] {
        try {
          sendNetworkDelete(client, id);
          const std::string line = id + "\n";
          std::lock_guard lock(mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        } catch (...) {
          const std::string error = describeError(std::current_exception());
          std::lock_guard lock(mutex);
          log().error("failed to delete network", ContainerLog::Metadata{{"id", id}, {"error", error}});
          failed.push_back(id);
        }
      });
    }
  }
  if (!failed.empty())
    throw VantrelError(Code::internalError,
                       "delete failed for one or more networks: " + quotedNameList(failed));
}

}  // namespace ContainerCommands
