// The published ports of one running container: user-space forwarding from
// host addresses to the container's address. Every host port is bound when
// the forwarder is made, so a port that is in use fails the container's start
// before anything is forwarded. TCP connections are relayed by the runtime
// library's bidirectional relay; UDP datagrams by one session per client
// address, each with a socket of its own towards the container, ended after
// a quiet minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ContainerResource/PublishPort.h"
#include "VantrelExtras/IPAddress.h"
#include "VantrelExtras/IPv4Address.h"

namespace spdlog {
class logger;
}

namespace apiserver {

// One host port and the container port it reaches.
struct ForwardedPort {
  VantrelExtras::IPAddress hostAddress;
  std::uint16_t hostPort;
  std::uint16_t containerPort;
  ContainerResource::PublishProtocol proto;

  // "<address>:<port>/<proto>", e.g. "0.0.0.0:8080/tcp" or "[::1]:53/udp".
  std::string description() const;
  friend bool operator==(const ForwardedPort&, const ForwardedPort&) = default;
};

// The ranges as single ports, in order.
std::vector<ForwardedPort> forwardedPorts(const std::vector<ContainerResource::PublishPort>& ports);

class PortForwarder {
 public:
  struct Settings {
    // A UDP session without traffic for this long ends.
    std::chrono::milliseconds udpIdleTimeout = std::chrono::seconds(60);
    // Further clients of one UDP port are dropped while this many sessions live.
    std::size_t maxUDPSessions = 1024;
  };

  // Binds every port and starts forwarding. VantrelError exists
  // "port <address>:<port>/<proto> is already in use" for a port another
  // socket holds, internalError naming the port for any other failure;
  // nothing stays bound then.
  PortForwarder(const std::vector<ContainerResource::PublishPort>& ports,
                VantrelExtras::IPv4Address containerAddress, std::shared_ptr<spdlog::logger> log = nullptr);
  PortForwarder(const std::vector<ContainerResource::PublishPort>& ports,
                VantrelExtras::IPv4Address containerAddress, Settings settings,
                std::shared_ptr<spdlog::logger> log = nullptr);
  // Stops listening and ends every connection and session.
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Connections being relayed and UDP sessions alive; for tests.
  std::size_t activeConnections() const;
  std::size_t activeUDPSessions() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace apiserver
