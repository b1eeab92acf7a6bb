/*
 * Maps each volume operation to one request and decodes the JSON record in the reply. A reply
 * without its record means something different to each caller: create() reports a storage error,
 * inspect() an unknown volume, and list() simply no volumes.
 */
#include "Services/ContainerAPIService/Client/ClientVolume.h"

#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/ServiceRequest.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using ContainerResource::VolumeConfiguration;
using ContainerResource::VolumeError;
using ContainerXPC::XPCMessage;

VolumeConfiguration ClientVolume::create(const std::string& name, const std::string& driver,
                                         const std::map<std::string, std::string>& driverOpts,
                                         const std::map<std::string, std::string>& labels) {
  XPCMessage request(XPCRoute::volumeCreate);
  request.set(XPCKeys::volumeName, name);
  request.set(XPCKeys::volumeDriver, driver);
  // Driver options and labels are set even when the maps are empty, unlike a key that is left out
  // when it has no value.
  setJSON(request, XPCKeys::volumeDriverOpts, driverOpts);
  setJSON(request, XPCKeys::volumeLabels, labels);
  // The reply is held in a named variable so that it outlives the decoding of the data taken from
  // it; the same holds in list() and inspect().
  const XPCMessage reply = sendToAPIServer(request);
  const auto volume = reply.dataNoCopy(XPCKeys::volume);
  if (!volume) throw VolumeError::storageError("invalid response from server");
  return decodeJSON<VolumeConfiguration>(*volume);
}

void ClientVolume::delete_(const std::string& name) {
  XPCMessage request(XPCRoute::volumeDelete);
  request.set(XPCKeys::volumeName, name);
  sendToAPIServer(request);
}

std::vector<VolumeConfiguration> ClientVolume::list() {
  const XPCMessage reply = sendToAPIServer(XPCMessage(XPCRoute::volumeList));
  const auto volumes = reply.dataNoCopy(XPCKeys::volumes);
  // Tested before the dereference below, so a missing list gives an empty vector and not an error.
  if (!volumes) return {};
  return decodeJSON<std::vector<VolumeConfiguration>>(*volumes);
}

VolumeConfiguration ClientVolume::inspect(const std::string& name) {
  XPCMessage request(XPCRoute::volumeInspect);
  request.set(XPCKeys::volumeName, name);
  const XPCMessage reply = sendToAPIServer(request);
  const auto volume = reply.dataNoCopy(XPCKeys::volume);
  if (!volume) throw VolumeError::volumeNotFound(name);
  return decodeJSON<VolumeConfiguration>(*volume);
}

std::uint64_t ClientVolume::volumeDiskUsage(const std::string& name) {
  XPCMessage request(XPCRoute::volumeDiskUsage);
  request.set(XPCKeys::volumeName, name);
  // The size is a plain number, not JSON, so it can be read straight from the temporary reply.
  return sendToAPIServer(request).uint64(XPCKeys::volumeSize);
}

}  // namespace ContainerAPIClient
