// A connection to a container service (by name, or from an endpoint received
// in a reply) that sends requests and turns each reply into a message or a
// thrown VantrelError.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ContainerXPC/XPCMessage.h"
#include "xpc/xpc.h"

namespace ContainerXPC {

class XPCClientSession;

class XPCClient : public std::enable_shared_from_this<XPCClient> {
 public:
  // The reply time-out of the slower registration requests.
  static constexpr std::chrono::seconds xpcRegistrationTimeout{60};

  // Nothing is sent here: a missing service shows up when a request fails.
  explicit XPCClient(std::string service, xpc::dispatch_queue_t queue = nullptr);
  XPCClient(xpc::xpc_connection_t connection, std::string label, xpc::dispatch_queue_t queue = nullptr);
  ~XPCClient();
  XPCClient(const XPCClient&) = delete;
  XPCClient& operator=(const XPCClient&) = delete;

  // Sends one request and waits for its reply, or for `responseTimeout` when
  // given. Several requests may be in flight at once. Called from an XPC
  // event or reply handler it throws VantrelError invalidState instead of
  // waiting for ever (handlers run where replies are read).
  XPCMessage send(const XPCMessage& message,
                  std::optional<std::chrono::nanoseconds> responseTimeout = std::nullopt) const;
  void close();
  pid_t remotePid() const;
  // `handler` runs on the connection's queue for every XPC error event.
  void setDisconnectHandler(std::function<void()> handler);
  // The client must be owned by a shared_ptr.
  std::shared_ptr<XPCClientSession> openSession();

  const std::string& service() const { return service_; }

 private:
  xpc::xpc_connection_t connection_;
  xpc::dispatch_queue_t q_;
  std::string service_;
};

// A client plus handlers that run, in registration order, whenever the
// connection reports an error.
class XPCClientSession {
 public:
  explicit XPCClientSession(std::shared_ptr<XPCClient> client);

  void onDisconnect(std::function<void()> handler);
  XPCMessage send(const XPCMessage& message,
                  std::optional<std::chrono::nanoseconds> responseTimeout = std::nullopt) const;
  void close();

 private:
  struct Handlers {
    std::mutex mutex;
    std::vector<std::function<void()>> list;
  };

  std::shared_ptr<XPCClient> client_;
  // The connection's event handler holds this weakly: once the session is
  // gone, error events run nothing.
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace ContainerXPC
