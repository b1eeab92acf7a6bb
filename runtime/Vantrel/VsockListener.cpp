/*
 * Queues guest connections for one consumer: the delegate callback duplicates each descriptor and
 * yields it, and next takes handles from the front. The queue and ended_ share mutex_, while
 * finishedMutex_ picks the one finish call that does the work.
 */
#include "Vantrel/VsockListener.h"

#include <fcntl.h>

namespace Vantrel {

VsockListener::VsockListener(std::uint32_t port, StopListening stopListen)
    : port_(port), stopListening_(std::move(stopListen)) {}

std::optional<VantrelOS::FileHandle> VsockListener::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return ended_ || !connections_.empty(); });
  // Testing the queue rather than ended_ lets buffered handles drain after finish.
  if (connections_.empty()) return std::nullopt;
  auto handle = connections_.front();
  connections_.pop_front();
  return handle;
}

VsockListener::YieldResult VsockListener::yield(VantrelOS::FileHandle handle) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return YieldResult::terminated;
    connections_.push_back(std::move(handle));
  }
  changed_.notify_all();
  return YieldResult::enqueued;
}

void VsockListener::finish() {
  {
    std::lock_guard lock(finishedMutex_);
    if (finished_) return;
    finished_ = true;
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  // Runs with no lock held, so the callback may call back into the listener.
  stopListening_(port_);
}

bool VsockListener::shouldAcceptNewConnection(
    sandbox::VZVirtioSocketListener&, const std::shared_ptr<sandbox::VZVirtioSocketConnection>& connection,
    sandbox::VZVirtioSocketDevice&) {
  const int duplicate = ::fcntl(connection->fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return false;
  connection->close();
  VantrelOS::FileHandle handle(duplicate, false);
  if (yield(handle) == YieldResult::enqueued) return true;
  try {
    // The sequence had ended, so no consumer will close this duplicate.
    handle.close();
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace Vantrel
