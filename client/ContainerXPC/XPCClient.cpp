#include "ContainerXPC/XPCClient.h"

#include <condition_variable>
#include <exception>
#include <thread>

namespace ContainerXPC {

using namespace xpc;

namespace {

void ignoreEvents(const xpc_connection_t& connection) {
  xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
}

XPCMessage parseReply(const xpc_object_t& reply) {
  if (xpc_get_type(reply) == XPC_TYPE_ERROR) {
    const char* description = xpc_dictionary_get_string(reply, XPC_ERROR_KEY_DESCRIPTION);
    const bool connectionLost =
        reply == XPC_ERROR_CONNECTION_INVALID() || reply == XPC_ERROR_CONNECTION_INTERRUPTED();
    throw VantrelError(connectionLost ? VantrelError::Code::interrupted : VantrelError::Code::invalidState,
                       std::string("XPC connection error: ") + (description ? description : "unknown"));
  }
  XPCMessage message(reply);
  message.error();
  return message;
}

// The waiting call's one result: whichever of reply and timer comes first.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  std::optional<XPCMessage> reply;
  std::exception_ptr error;

  bool complete(std::optional<XPCMessage> value, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      if (completed) return false;
      completed = true;
      reply = std::move(value);
      error = std::move(failure);
    }
    done.notify_all();
    return true;
  }
};

}  // namespace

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
  auto completion = std::make_shared<Completion>();
  // The timer starts before the request leaves.
  const auto deadline =
      std::chrono::steady_clock::now() + responseTimeout.value_or(std::chrono::nanoseconds(0));
  xpc_connection_send_message_with_reply(connection_, message.underlying(), nullptr,
                                         [completion](xpc_object_t reply) {
                                           try {
                                             completion->complete(parseReply(reply), nullptr);
                                           } catch (...) {
                                             completion->complete(std::nullopt, std::current_exception());
                                           }
                                         });

  std::unique_lock lock(completion->mutex);
  if (responseTimeout) {
    if (!completion->done.wait_until(lock, deadline, [&] { return completion->completed; })) {
      // The timer wins: a reply that comes later finds the call completed.
      completion->completed = true;
      lock.unlock();
      const auto route = message.string(XPCMessage::routeKey);
      throw VantrelError(VantrelError::Code::internalError,
                         "XPC timeout for request to " + service_ + "/" + (route ? *route : "nil"));
    }
  } else {
    completion->done.wait(lock, [&] { return completion->completed; });
  }
  if (completion->error) std::rethrow_exception(completion->error);
  return std::move(*completion->reply);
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
      run = handlers->list;
    }
    // One run per error event, off the connection's queue; each handler
    // finishes before the next starts.
    std::thread([run = std::move(run)] {
      for (const auto& handler : run) {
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

void XPCClientSession::close() {
  client_->close();
}

}  // namespace ContainerXPC
