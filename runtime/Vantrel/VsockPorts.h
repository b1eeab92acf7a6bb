// The vsock ports a container or pod hands out: host ports for what the
// host listens on (process streams, sockets relayed into the guest), guest
// ports for sockets the guest offers. A port taken is never given back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Vantrel/LinuxProcess.h"
#include "Vantrel/LinuxProcessConfiguration.h"
#include "Vantrel/UnixSocketConfiguration.h"
#include "Vantrel/UnixSocketRelayManager.h"
#include "Vantrel/VirtualMachineAgent.h"

namespace Vantrel {

class VsockPorts {
 public:
  // Where both counters begin.
  static constexpr std::uint32_t firstPort = 268435456;

  std::uint32_t takeHostPort() { return host_.fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t takeGuestPort() { return guest_.fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t nextHostPort() const { return host_.load(std::memory_order_relaxed); }
  std::uint32_t nextGuestPort() const { return guest_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> host_{firstPort};
  std::atomic<std::uint32_t> guest_{firstPort};
};

// One host port for each stream the process has, in the order input,
// output, error.
LinuxProcess::Stdio stdioOnHostPorts(const LinuxProcessConfiguration& configuration, VsockPorts& ports);

// Relays one socket of the container whose guest root is `root`: a socket
// offered out of the guest is found under that root, one offered into it
// appears at "/run/sockets/<id>.sock". The host end starts first.
// VantrelError unsupported "VirtualMachineAgent does not support
// relaySocket surface" when the agent cannot relay.
void relayUnixSocket(const UnixSocketConfiguration& socket, const std::string& root, VsockPorts& ports,
                     UnixSocketRelayManager& relayManager, VirtualMachineAgent& agent);

}  // namespace Vantrel
