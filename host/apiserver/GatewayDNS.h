// The names of containers, served on the gateway address of each network
// they join, over UDP and TCP: a container resolves the others on its network
// by their ids and host names (which carry the configured DNS domain), and
// every other name, with records of any type, through the host's resolvers.
// A network's servers run from its first container on and stop with its last.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DNSServer/DNSServer.h"
#include "VantrelExtras/IPv4Address.h"
#include "apiserver/HostResolvers.h"

namespace spdlog {
class logger;
}

namespace apiserver {

class GatewayDNS {
 public:
  struct Settings {
    std::filesystem::path resolvConf = HostResolvers::configuredFile();
    // Tests serve on another port than DNS's own.
    int port = 53;
    std::uint32_t ttl = 5;
    // For each exchange with an upstream, over UDP and again over TCP.
    std::chrono::milliseconds upstreamTimeout = std::chrono::seconds(2);
    DNSServer::StreamLimits streamLimits;
  };

  explicit GatewayDNS(Settings settings, std::shared_ptr<spdlog::logger> log = nullptr);
  // Stops every server.
  ~GatewayDNS();
  GatewayDNS(const GatewayDNS&) = delete;
  GatewayDNS& operator=(const GatewayDNS&) = delete;

  // Serves `names` (without a final dot; letter case does not matter) as
  // `address` on the network whose gateway is `gateway`, replacing what the
  // container had there. A name another container holds stays theirs.
  void addContainer(const std::string& network, VantrelExtras::IPv4Address gateway,
                    const std::string& containerID, const std::vector<std::string>& names,
                    VantrelExtras::IPv4Address address);
  // Takes the container's names off every network; an unknown id is no error.
  void removeContainer(const std::string& containerID);

  // The names a network's server answers, lower case; for tests.
  std::map<std::string, VantrelExtras::IPv4Address> names(const std::string& network) const;

 private:
  struct Network;
  void publish(Network& network);

  const Settings settings_;
  const std::shared_ptr<spdlog::logger> log_;
  const std::shared_ptr<HostResolvers> resolvers_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Network>> networks_;
};

}  // namespace apiserver
