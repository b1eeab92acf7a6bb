// The host's side of a running container's networks: its published ports
// are forwarded to its first network address, and its names are served on
// the gateway of each network it joins, from its start until it stops.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerResource/Network.h"
#include "Services/Runtime/Client/RuntimeConfiguration.h"
#include "apiserver/ContainerNetworking.h"
#include "apiserver/GatewayDNS.h"
#include "apiserver/PortForwarder.h"

namespace apiserver {

// What the runtime service is told about each network the container joins:
// the addresses allocated to it and whether the network is NAT or host only.
std::vector<RuntimeClient::NetworkBootstrapInfo> networkBootstrapInfos(
    const ContainerResource::ContainerSnapshot& container,
    const std::vector<ContainerResource::NetworkResource>& networks);

class PlatformNetworking final : public ContainerNetworking {
 public:
  PlatformNetworking(GatewayDNS::Settings dns, ContainerLog::Logger log);

  // VantrelError invalidArgument for published ports without a network;
  // the forwarder's errors (a port in use names it). Nothing stays then.
  void started(const ContainerResource::ContainerSnapshot& container) override;
  void stopped(const ContainerResource::ContainerSnapshot& container) noexcept override;

 private:
  ContainerLog::Logger log_;
  GatewayDNS dns_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<PortForwarder>> forwarders_;
};

}  // namespace apiserver
