// The host ends of the relayed Unix sockets of one VM, by configuration id.
// Calls are served one at a time.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Vantrel/UnixSocketConfiguration.h"
#include "Vantrel/UnixSocketRelay.h"
#include "Vantrel/VirtualMachineInstance.h"

namespace Vantrel {

class UnixSocketRelayManager {
 public:
  explicit UnixSocketRelayManager(std::shared_ptr<VirtualMachineInstance> vm,
                                  std::shared_ptr<spdlog::logger> log = nullptr)
      : vm_(std::move(vm)), log_(std::move(log)) {}

  // Starts the host end of the socket on the vsock port. VantrelError
  // invalidState "socket relay <id> already started" when the configuration
  // was started before (also after a stop); the setup's errors pass through
  // and forget the relay.
  void start(std::uint32_t port, const UnixSocketConfiguration& socket);
  // Stops every relay in id order; the first failure ends the walk. Relays
  // stay known.
  void stopAll();

  // The relay of a configuration id, for inspection; null when unknown.
  UnixSocketRelay* relay(const std::string& id);

 private:
  std::mutex mutex_;
  std::shared_ptr<VirtualMachineInstance> vm_;
  std::map<std::string, std::unique_ptr<UnixSocketRelay>> relays_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace Vantrel
