/*
 * Packs a network id into a delete message and sends it over the client's own connection;
 * returning without an exception is the only sign of success callers get.
 */
#include "ContainerCommands/Network/NetworkRequests.h"

#include "ContainerXPC/XPCClient.h"
#include "ContainerXPC/XPCMessage.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerCommands {

void sendNetworkDelete(const ContainerAPIClient::NetworkClient& client, const std::string& id) {
  ContainerXPC::XPCMessage request(ContainerAPIClient::XPCRoute::networkDelete);
  request.set(ContainerAPIClient::XPCKeys::networkId, id);
  client.xpcClient->send(request, ContainerXPC::XPCClient::xpcRegistrationTimeout);
}

}  // namespace ContainerCommands
