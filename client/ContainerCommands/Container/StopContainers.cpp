/*
 * Stops many containers at once through actOnEachContainer, which joins its threads before
 * returning; that is why the lambda may hold the client and options by reference, with all threads
 * sharing one client.
 */
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/EachContainer.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerStop::stopContainers(const ContainerAPIClient::ContainerClient& client,
                                                const std::vector<std::string>& containers,
                                                const ContainerResource::ContainerStopOptions& stopOptions) {
  actOnEachContainer(containers, [&](const std::string& id) { client.stop(id, stopOptions); });
}

}  // namespace ContainerCommands
