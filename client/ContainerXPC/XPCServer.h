// The service side: accepts client connections, refuses requests from other
// effective users, dispatches each request by route to its handler and sends
// the handler's reply, or an error reply built from what it threw.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "ContainerXPC/XPCMessage.h"
#include "xpc/xpc.h"

namespace spdlog {
class logger;
}

namespace ContainerXPC {

// One per accepted client connection; handlers register work to run when the
// client goes away. Sessions are compared by identity.
class XPCServerSession {
 public:
  XPCServerSession() = default;
  XPCServerSession(const XPCServerSession&) = delete;
  XPCServerSession& operator=(const XPCServerSession&) = delete;

  void onDisconnect(std::function<void()> handler);
  // Stop is requested as soon as the connection ends (the client went away
  // or the server is winding down), while its requests may still be at work:
  // work for a requester that no longer waits is cancelled by it.
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  friend class XPCServer;
  // Runs the handlers one after another, in registration order.
  void runDisconnectHandlers();

  std::mutex mutex_;
  std::vector<std::function<void()>> disconnectHandlers_;
  std::stop_source stop_;
};

class XPCServer {
 public:
  using RouteHandler =
      std::function<XPCMessage(const XPCMessage& request, const std::shared_ptr<XPCServerSession>&)>;

  // Listens on the service name (the socket file in the runtime directory).
  XPCServer(std::string identifier, std::map<std::string, RouteHandler> routes,
            std::shared_ptr<spdlog::logger> log);
  // Serves a listener made elsewhere (an anonymous one, say).
  XPCServer(xpc::xpc_connection_t connection, std::map<std::string, RouteHandler> routes,
            std::shared_ptr<spdlog::logger> log);

  // Requests of one client connection handled at once; later ones wait in
  // order. A request whose work cannot be started gets an error reply.
  static constexpr std::size_t maxConcurrentRequestsPerConnection = 64;

  // A route handler that ignores the session.
  static RouteHandler route(std::function<XPCMessage(const XPCMessage& request)> handler);

  // Serves until the listener ends (it reports invalid or interrupted); then
  // cancels every client connection, waits for their requests and returns.
  void listen();
  // Ends the listener, so that listen() winds down; from any thread.
  void cancel();

 private:
  class ClientConnection;

  void handleConnection(const xpc::xpc_connection_t& connection);
  // `answered` runs just before the reply leaves.
  void handleMessage(const xpc::xpc_connection_t& connection, const xpc::xpc_object_t& object,
                     const std::shared_ptr<XPCServerSession>& session, const std::function<void()>& answered);
  void sendError(const xpc::xpc_connection_t& connection, const XPCMessage& request,
                 const VantrelError& error, const std::function<void()>& answered);

  std::map<std::string, RouteHandler> routes_;
  xpc::xpc_connection_t connection_;
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<spdlog::logger> log_;
  // The effective user the server has while it listens, whom requests must come from.
  uid_t serverEuid_ = 0;
};

}  // namespace ContainerXPC
