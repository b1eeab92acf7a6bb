// The host end of one relayed Unix socket on one vsock port. For `outOf` the
// host listens at the destination path and dials the guest's port for each
// client; for `into` the host listens on the vsock port and connects each
// guest connection to the source socket. Every connection gets a byte pump
// of its own; connections are set up one after another, pumps run apart.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Vantrel/UnixSocketConfiguration.h"
#include "Vantrel/VirtualMachineInstance.h"
#include "Vantrel/VsockListener.h"
#include "VantrelOS/BidirectionalRelay.h"
#include "VantrelOS/Socket/Socket.h"

namespace Vantrel {

class UnixSocketRelayManager;

class UnixSocketRelay {
 public:
  UnixSocketRelay(std::uint32_t port, UnixSocketConfiguration socket,
                  std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<spdlog::logger> log);
  // Cancels the accept loop and stops every pump.
  ~UnixSocketRelay();
  UnixSocketRelay(const UnixSocketRelay&) = delete;
  UnixSocketRelay& operator=(const UnixSocketRelay&) = delete;

  // Cancels the accept loop, stops every pump, and removes the host socket
  // (`outOf`) or stops listening on the port (`into`, whose error passes
  // through). VantrelError invalidState "failed to stop socket relay: relay
  // has not been started" when it is not running.
  void stop();

  std::uint32_t port() const { return port_; }
  const UnixSocketConfiguration& configuration() const { return configuration_; }
  // The pumps now running.
  std::size_t activeRelayCount() const;

 private:
  friend class UnixSocketRelayManager;

  struct State {
    std::map<std::string, std::shared_ptr<VantrelOS::BidirectionalRelay>> activeRelays;
    std::optional<std::jthread> t;
    std::shared_ptr<VsockListener> listener;
    std::shared_ptr<VantrelOS::Socket> hostSocket;
    bool stopped = false;
  };

  void setupHostVsockDial();
  void setupHostVsockListener();
  void handleHostUnixConn(const std::shared_ptr<VantrelOS::Socket>& hostConn);
  void handleGuestVsockConn(const VantrelOS::FileHandle& vsockConn,
                            const std::filesystem::path& hostConnectionPath);
  // Hands both descriptors to a new pump, which closes them when done.
  void relay(int hostFd, int guestFd);
  void watch(const std::string& id, std::shared_ptr<VantrelOS::BidirectionalRelay> pump);
  void joinFinishedWatchers();

  const std::uint32_t port_;
  const UnixSocketConfiguration configuration_;
  const std::shared_ptr<VirtualMachineInstance> vm_;
  const std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex mutex_;
  State state_;

  // One thread per pump waits for its end and removes it from activeRelays.
  std::mutex watchersMutex_;
  std::map<std::string, std::thread> watchers_;
  std::vector<std::string> finishedWatchers_;
};

}  // namespace Vantrel
