/*
 * Maps configuration ids to relays, choosing the setup by direction. One mutex is held for the
 * whole of each call, so a slow setup or stop delays the others.
 */
#include "Vantrel/UnixSocketRelayManager.h"

#include "VantrelError/VantrelError.h"

namespace Vantrel {

void UnixSocketRelayManager::start(std::uint32_t port, const UnixSocketConfiguration& socket) {
  std::lock_guard lock(mutex_);
  if (relays_.contains(socket.id()))
    throw VantrelError(VantrelError::Code::invalidState, "socket relay " + socket.id() + " already started");
  auto& relay = relays_[socket.id()];
  relay = std::make_unique<UnixSocketRelay>(port, socket, vm_, log_);
  try {
    if (socket.direction == UnixSocketConfiguration::Direction::outOf)
      relay->setupHostVsockDial();
    else
      relay->setupHostVsockListener();
  } catch (...) {
    // Erasing the entry destroys the relay and lets the same configuration be started again.
    relays_.erase(socket.id());
    throw;
  }
}

void UnixSocketRelayManager::stopAll() {
  std::lock_guard lock(mutex_);
  for (auto& [id, relay] : relays_) relay->stop();
}

// The pointer stays owned by the manager. Stopped relays are not erased, so it remains valid while
// the manager lives.
UnixSocketRelay* UnixSocketRelayManager::relay(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = relays_.find(id);
  return found == relays_.end() ? nullptr : found->second.get();
}

}  // namespace Vantrel
