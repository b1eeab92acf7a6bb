/*
 * Sends one request through a client built for that call alone, which is destroyed on return and
 * equally when send throws.
 */
#include "Services/ContainerAPIService/Client/ServiceRequest.h"

#include <string>

#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

ContainerXPC::XPCMessage sendToAPIServer(const ContainerXPC::XPCMessage& request,
                                         std::optional<std::chrono::nanoseconds> responseTimeout) {
  ContainerXPC::XPCClient client{std::string(apiServerServiceName)};
  return client.send(request, responseTimeout);
}

}  // namespace ContainerAPIClient
