// The image and snapshot routes of the images service: each handler reads
// and checks its request in the order of its keys, calls one ImagesService
// operation and builds the reply from the request. A missing required key
// is refused with invalidArgument "missing ..."; a record that does not
// decode is refused with the decoder's error. Pull, push and unpack report
// progress on the request's side channel when it has one.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "ContainerXPC/XPCMessage.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/ContainerImagesService/Server/ImagesService.h"

namespace ContainerImagesService {

class ImagesServiceHarness {
 public:
  // The download limit of a pull request that names none.
  static constexpr int defaultMaxConcurrentDownloads = 3;

  explicit ImagesServiceHarness(std::shared_ptr<ImagesService> service) : service_(std::move(service)) {}

  ContainerXPC::XPCMessage list(const ContainerXPC::XPCMessage& request);
  // A download limit below 1 is refused with invalidArgument. A pull or
  // unpack stops, leaving nothing behind, once `stop` is requested: the XPC
  // server requests it when the requester's connection ends.
  ContainerXPC::XPCMessage pull(const ContainerXPC::XPCMessage& request, std::stop_token stop = {});
  ContainerXPC::XPCMessage push(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage tag(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage delete_(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage save(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage load(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage cleanUpOrphanedBlobs(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage calculateDiskUsage(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage unpack(const ContainerXPC::XPCMessage& request, std::stop_token stop = {});
  ContainerXPC::XPCMessage deleteSnapshot(const ContainerXPC::XPCMessage& request);
  ContainerXPC::XPCMessage getSnapshot(const ContainerXPC::XPCMessage& request);

  // Every image and snapshot route with its handler, for the XPC server.
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

 private:
  std::shared_ptr<ImagesService> service_;
};

}  // namespace ContainerImagesService
