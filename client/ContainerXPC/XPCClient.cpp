/*
 * Sends XPC requests and turns each reply into a message or a thrown VantrelError. Both
 * constructors install an event handler, set the target queue and only then activate the
 * connection; send() then blocks until parseReply() can check the answer. A session shares
 * ownership of its client and replaces the event handler with one that starts a separate thread
 * for the session's own handlers. That thread matters because send() refuses to wait on the event
 * loop thread.
 */
#include "ContainerXPC/XPCClient.h"

#include <thread>

namespace ContainerXPC {

using namespace xpc;

namespace {

// An XPC connection needs an event handler before activation. This one drops events until
// setDisconnectHandler() replaces it.
void ignoreEvents(const xpc_connection_t& connection) {
  xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
}

XPCMessage parseReply(const xpc_object_t& reply) {
  if (xpc_get_type(reply) == XPC_TYPE_ERROR) {
    const char* description = xpc_dictionary_get_string(reply, XPC_ERROR_KEY_DESCRIPTION);
    // A lost connection is reported as interrupted, so callers can tell it from other connection
    // errors, which become invalidState.
    const bool connectionLost =
        reply == XPC_ERROR_CONNECTION_INVALID() || reply == XPC_ERROR_CONNECTION_INTERRUPTED();
    throw VantrelError(connectionLost ? VantrelError::Code::interrupted : VantrelError::Code::invalidState,
                       std::string("XPC connection error: ") + (description ? description : "unknown"));
  }
  XPCMessage message(reply);
  // Throws when the reply carries an error payload, so a message that is returned holds none.
  message.error();
  return message;
}

}  // namespace

// connection_ is declared before q_ and service_, so it uses both parameters before the later
// initializers move them.
XPCClient::XPCClient(std::string service, dispatch_queue_t queue)
    : connection_(xpc_connection_create_mach_service(service, queue, 0)),
      q_(std::move(queue)),
      service_(std::move(service)) {
  ignoreEvents(connection_);
  xpc_connection_set_target_queue(connection_, q_);
  xpc_connection_activate(connection_);
}

XPCClient::XPCClient(xpc_connection_t connection, std::string label, dispatch_queue_t queue)
    : connection_(std::move(connection)), q_(std::move(queue)), service_(std::move(label)) {
  ignoreEvents(connection_);
  xpc_connection_set_target_queue(connection_, q_);
  xpc_connection_activate(connection_);
}

XPCClient::~XPCClient() {
  close();
}

XPCMessage XPCClient::send(const XPCMessage& message,
                           std::optional<std::chrono::nanoseconds> responseTimeout) const {
  if (onEventLoopThread())
    throw VantrelError(
        VantrelError::Code::invalidState,
        "XPC request to " + service_ + " sent from an XPC handler, where its reply can never arrive");
  // The timer starts before the request leaves.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (responseTimeout) deadline = std::chrono::steady_clock::now() + *responseTimeout;
  const xpc_object_t reply =
      xpc_connection_send_message_with_reply_sync(connection_, message.underlying(), deadline);
  // No reply object means the deadline passed. A failed connection arrives as an error object and
  // is left to parseReply().
  if (!reply) {
    const auto route = message.string(XPCMessage::routeKey);
    throw VantrelError(VantrelError::Code::internalError,
                       "XPC timeout for request to " + service_ + "/" + (route ? *route : "nil"));
  }
  return parseReply(reply);
}

void XPCClient::close() {
  xpc_connection_cancel(connection_);
}

pid_t XPCClient::remotePid() const {
  return xpc_connection_get_pid(connection_);
}

void XPCClient::setDisconnectHandler(std::function<void()> handler) {
  xpc_connection_set_event_handler(connection_, [handler = std::move(handler)](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_ERROR) handler();
  });
}

std::shared_ptr<XPCClientSession> XPCClient::openSession() {
  // shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the client.
  return std::make_shared<XPCClientSession>(shared_from_this());
}

XPCClientSession::XPCClientSession(std::shared_ptr<XPCClient> client)
    : client_(std::move(client)), handlers_(std::make_shared<Handlers>()) {
  client_->setDisconnectHandler([weak = std::weak_ptr<Handlers>(handlers_)] {
    auto handlers = weak.lock();
    if (!handlers) return;
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(handlers->mutex);
      // Copying the list lets the lock go before the handlers run. A handler may then call
      // onDisconnect() without deadlock; what it adds waits for the next event.
      run = handlers->list;
    }
    // One run per error event, off the connection's queue; each handler
    // finishes before the next starts.
    std::thread([run = std::move(run)] {
      for (const auto& handler : run) {
        // An exception leaving the thread's function would end the process, so each handler's
        // failure is dropped and the next one still runs.
        try {
          handler();
        } catch (...) {
        }
      }
    }).detach();
  });
}

void XPCClientSession::onDisconnect(std::function<void()> handler) {
  std::lock_guard lock(handlers_->mutex);
  handlers_->list.push_back(std::move(handler));
}

XPCMessage XPCClientSession::send(const XPCMessage& message,
                                  std::optional<std::chrono::nanoseconds> responseTimeout) const {
  return client_->send(message, responseTimeout);
}

// This cancels the shared client's connection, so others holding the same client lose it too.
void XPCClientSession::close() {
  client_->close();
}

}  // namespace ContainerXPC
