// The API server's client for the container networks the platform manages,
// and the two network names with a fixed meaning for the whole system.
// Copies share one connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ContainerResource/Network.h"
#include "ContainerXPC/XPCClient.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

class NetworkClient {
 public:
  static constexpr std::string_view defaultServiceIdentifier = apiServerServiceName;
  // The network containers join when the user names none.
  static constexpr std::string_view defaultNetworkName = "default";
  // The network name that stands for attaching no network.
  static constexpr std::string_view noNetworkName = "none";

  explicit NetworkClient(std::string_view serviceIdentifier);

  std::shared_ptr<ContainerXPC::XPCClient> xpcClient;

  ContainerResource::NetworkResource create(
      const ContainerResource::NetworkConfiguration& configuration) const;
  // In the server's order; gives up after one second.
  std::vector<ContainerResource::NetworkResource> list() const;
  // VantrelError notFound "network <id> not found" when none has that id.
  ContainerResource::NetworkResource get(const std::string& id) const;
  // `delete` is spelled `delete_`, as the name is a keyword here.
  void delete_(const std::string& id) const;
  // The first built-in network in list order, if any.
  std::optional<ContainerResource::NetworkResource> builtin() const;
};

}  // namespace ContainerAPIClient
