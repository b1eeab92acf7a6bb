// The content routes of the images service: each handler reads its request,
// calls the content store service and builds the reply from the request.
// A missing required key is refused with invalidArgument "missing ...".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ContainerXPC/XPCMessage.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/ContainerImagesService/Server/ContentStoreService.h"

namespace ContainerImagesService {

class ContentServiceHarness {
 public:
  explicit ContentServiceHarness(std::shared_ptr<ContentStoreService> service)
      : service_(std::move(service)) {}

  // A blob the store does not hold is answered with a notFound error payload.
  ContainerXPC::XPCMessage get(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage deleteDigests(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage clean(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage totalSize(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage newIngestSession(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage completeIngestSession(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage cancelIngestSession(const ContainerXPC::XPCMessage& request);

  // Every content route with its handler, for the XPC server.
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

 private:
  std::shared_ptr<ContentStoreService> service_;
};

}  // namespace ContainerImagesService
