/*
 * Sends network requests to the API server through one shared XPC client and decodes the JSON in
 * the replies. Creating and deleting have routes of their own, while get() and builtin() fetch the
 * whole list() and search it here, so they carry its one-second limit and fail whenever it does.
 * Nothing is cached, so two calls in a row can see different networks.
 */
#include "Services/ContainerAPIService/Client/NetworkClient.h"

#include <algorithm>
#include <chrono>

#include "Services/ContainerAPIService/Client/MessageJSON.h"

namespace ContainerAPIClient {

using ContainerResource::NetworkConfiguration;
using ContainerResource::NetworkResource;
using ContainerXPC::XPCClient;
using ContainerXPC::XPCMessage;

namespace {

constexpr std::chrono::seconds listTimeout{1};

}  // namespace

NetworkClient::NetworkClient(std::string_view serviceIdentifier)
    : xpcClient(std::make_shared<XPCClient>(std::string(serviceIdentifier))) {}

NetworkResource NetworkClient::create(const NetworkConfiguration& configuration) const {
  XPCMessage request(XPCRoute::networkCreate);
  request.set(XPCKeys::networkId, configuration.id());
  setJSON(request, XPCKeys::networkConfig, configuration);
  const XPCMessage reply = xpcClient->send(request, XPCClient::xpcRegistrationTimeout);
  const auto resource = reply.dataNoCopy(XPCKeys::networkResource);
  // A reply without the resource is an error here, since there is nothing to return; list()
  // instead takes missing data as no networks.
  if (!resource)
    throw VantrelError(VantrelError::Code::invalidArgument, "network configuration not received");
  return decodeJSON<NetworkResource>(*resource);
}

std::vector<NetworkResource> NetworkClient::list() const {
  const XPCMessage reply = xpcClient->send(XPCMessage(XPCRoute::networkList), listTimeout);
  const auto resources = reply.dataNoCopy(XPCKeys::networkResources);
  if (!resources) return {};
  return decodeJSON<std::vector<NetworkResource>>(*resources);
}

NetworkResource NetworkClient::get(const std::string& id) const {
  auto networks = list();
  auto found =
      std::find_if(networks.begin(), networks.end(), [&](const auto& network) { return network.id() == id; });
  if (found == networks.end())
    throw VantrelError(VantrelError::Code::notFound, "network " + id + " not found");
  // The list is local to this call, so the match can be moved out instead of copied.
  return std::move(*found);
}

void NetworkClient::delete_(const std::string& id) const {
  XPCMessage request(XPCRoute::networkDelete);
  request.set(XPCKeys::networkId, id);
  // The reply is not read; a normal return means only that send() did not throw.
  xpcClient->send(request, XPCClient::xpcRegistrationTimeout);
}

std::optional<NetworkResource> NetworkClient::builtin() const {
  auto networks = list();
  auto found =
      std::find_if(networks.begin(), networks.end(), [](const auto& network) { return network.isBuiltin(); });
  if (found == networks.end()) return std::nullopt;
  return std::move(*found);
}

}  // namespace ContainerAPIClient
