/*
 * Sends the API server one request without arguments and decodes the JSON under a single key of
 * the reply, which is kept in a local variable until decoding from its bytes is done.
 */
#include "Services/ContainerAPIService/Client/ClientDiskUsage.h"

#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/ServiceRequest.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

DiskUsageStats ClientDiskUsage::get() {
  const ContainerXPC::XPCMessage reply = sendToAPIServer(ContainerXPC::XPCMessage(XPCRoute::systemDiskUsage));
  const auto stats = reply.dataNoCopy(XPCKeys::diskUsageStats);
  if (!stats)
    throw VantrelError(VantrelError::Code::internalError,
                       "invalid response from server: missing disk usage data");
  return decodeJSON<DiskUsageStats>(*stats);
}

}  // namespace ContainerAPIClient
