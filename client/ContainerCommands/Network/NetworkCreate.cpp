// `network create`: the definition from the options, made by the service.
#include "ContainerCommands/Network/NetworkCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"

namespace ContainerCommands {

using ContainerAPIClient::NetworkClient;
using ContainerResource::NetworkConfiguration;
using ContainerResource::NetworkMode;

void Application::NetworkCreate::run() {
  // Labels are checked first, so a bad label is reported before a bad name.
  ContainerResource::ResourceLabels resourceLabels(ContainerAPIClient::Utility::parseKeyValuePairs(labels));
  const NetworkConfiguration configuration(name, hostOnly ? NetworkMode::hostOnly : NetworkMode::nat,
                                           ipv4Subnet, ipv6Subnet, std::move(resourceLabels), plugin,
                                           ContainerAPIClient::Utility::parseKeyValuePairs(options));
  const NetworkClient client(NetworkClient::defaultServiceIdentifier);
  Output::emit(client.create(configuration).id());
}

}  // namespace ContainerCommands
