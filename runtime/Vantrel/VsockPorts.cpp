/*
 * Assigns vsock ports to process streams and relayed Unix sockets, then starts both ends of each
 * relay on the same port.
 */
#include "Vantrel/VsockPorts.h"

#include <filesystem>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

LinuxProcess::Stdio stdioOnHostPorts(const LinuxProcessConfiguration& configuration, VsockPorts& ports) {
  LinuxProcess::Stdio stdio;
  if (configuration.stdin)
    stdio.stdin = LinuxProcess::StdioReaderSetup{ports.takeHostPort(), configuration.stdin};
  if (configuration.stdout)
    stdio.stdout = LinuxProcess::StdioSetup{ports.takeHostPort(), configuration.stdout};
  if (configuration.stderr)
    stdio.stderr = LinuxProcess::StdioSetup{ports.takeHostPort(), configuration.stderr};
  return stdio;
}

void relayUnixSocket(const UnixSocketConfiguration& socket, const std::string& root, VsockPorts& ports,
                     UnixSocketRelayManager& relayManager, VirtualMachineAgent& agent) {
  // Tested first, so an agent that cannot relay uses up no port and starts no host end.
  auto* relayAgent = dynamic_cast<SocketRelayAgent*>(&agent);
  if (!relayAgent)
    throw VantrelError(VantrelError::Code::unsupported,
                       "VirtualMachineAgent does not support relaySocket surface");
  auto copy = socket;
  std::uint32_t port;
  if (copy.direction == UnixSocketConfiguration::Direction::outOf) {
    port = ports.takeGuestPort();
    // Appending an absolute path would discard root, so the leading slash is removed: root "/r"
    // and source "/var/a.sock" give "/r/var/a.sock".
    copy.source = std::filesystem::path(root) / copy.source.relative_path();
  } else {
    port = ports.takeHostPort();
    copy.destination = "/run/sockets/" + copy.id() + ".sock";
  }
  relayManager.start(port, copy);
  relayAgent->relaySocket(port, copy);
}

}  // namespace Vantrel
