// The guest half of Unix socket relays. INTO: the agent listens on a Unix
// socket in the guest and carries each client to the host's vsock port.
// OUT_OF: the agent listens on a guest vsock port and carries each host
// connection to a Unix socket in the guest. Bytes are pumped both ways
// until both sides have ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vsock/GuestEndpoint.h"

namespace agent {

class SocketRelays {
 public:
  explicit SocketRelays(vsock::GuestEndpoint& endpoint);
  ~SocketRelays();
  SocketRelays(const SocketRelays&) = delete;
  SocketRelays& operator=(const SocketRelays&) = delete;

  enum class Direction { into, outOf };

  // Throws RPCError: alreadyExists for a relay id in use, or the failure to
  // listen.
  void start(const std::string& id, Direction direction, std::uint32_t vsockPort,
             const std::string& guestPath, std::optional<std::uint32_t> permissions);
  // Stops listening and ends the relay's connections. Throws
  // RPCError(notFound) for an unknown id.
  void stop(const std::string& id);

 private:
  class Relay;
  vsock::GuestEndpoint& endpoint_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Relay>> relays_;
};

}  // namespace agent
