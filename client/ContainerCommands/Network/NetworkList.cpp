// `network list` (ls): every network the service knows, in its order.
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Network/NetworkTable.h"
#include "ContainerCommands/Output/Output.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;

void Application::NetworkList::run() {
  const auto networks = NetworkClient(NetworkClient::defaultServiceIdentifier).list();
  Output::render(networks, networkRows(networks), format, quiet, JSONOptions::compact);
}

}  // namespace ContainerCommands
