// The connections the guest opens to one host vsock port, as a sequence of
// handles in arrival order for one consumer. Each handle owns a duplicate of
// the connection's descriptor and does not close it when released: the
// consumer closes it. finish() ends the sequence (after the buffered
// handles) and stops listening on the port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "VantrelOS/FileHandle.h"
#include "sandbox/SocketDevice.h"

namespace Vantrel {

class VsockListener : public sandbox::VZVirtioSocketListenerDelegate {
 public:
  enum class YieldResult { enqueued, dropped, terminated };
  // Stops listening on the port; may throw; any thread.
  using StopListening = std::function<void(std::uint32_t port)>;

  VsockListener(std::uint32_t port, StopListening stopListen);

  std::uint32_t port() const { return port_; }

  // The next connection; none once the sequence has ended, or when `stop`
  // is requested while waiting.
  std::optional<VantrelOS::FileHandle> next(std::stop_token stop = {});
  // The first call ends the sequence and stops listening (that error passes
  // through); later calls do nothing.
  void finish();
  YieldResult yield(VantrelOS::FileHandle handle);

  bool shouldAcceptNewConnection(sandbox::VZVirtioSocketListener& listener,
                                 const std::shared_ptr<sandbox::VZVirtioSocketConnection>& connection,
                                 sandbox::VZVirtioSocketDevice& device) override;

 private:
  const std::uint32_t port_;
  const StopListening stopListening_;

  std::mutex mutex_;  // the stream
  std::condition_variable_any changed_;
  std::deque<VantrelOS::FileHandle> connections_;
  bool ended_ = false;

  std::mutex finishedMutex_;
  bool finished_ = false;
};

}  // namespace Vantrel
