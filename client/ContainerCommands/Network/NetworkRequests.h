// The network-delete request that the network commands send themselves, over
// the connection they listed the networks on.
#pragma once

#include <string>

#include "Services/ContainerAPIService/Client/NetworkClient.h"

namespace ContainerCommands {

// "networkDelete" with the id under "networkId", answered within 60 seconds;
// nothing is read from the reply. The service's or the connection's error is
// thrown.
void sendNetworkDelete(const ContainerAPIClient::NetworkClient& client, const std::string& id);

}  // namespace ContainerCommands
