/*
 * Opens a client for the images service by name, sends the one request and returns its reply; the
 * client is a local, so it ends with the call, also when sending throws.
 */
#include "Services/ContainerImagesService/Client/ImagesServiceRequest.h"

#include <string>

#include "ContainerXPC/XPCClient.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"

namespace ContainerImagesServiceClient {

ContainerXPC::XPCMessage sendToImagesService(const ContainerXPC::XPCMessage& request) {
  ContainerXPC::XPCClient client{std::string(imagesServiceName)};
  return client.send(request);
}

}  // namespace ContainerImagesServiceClient
