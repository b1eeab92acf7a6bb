/*
 * Receives batches of progress events over an anonymous XPC connection and hands them to the
 * caller's handler on a separate thread. An accepted peer's dictionaries are decoded through the
 * key table into event vectors, which go into a channel that one worker thread empties. A mutex
 * guards the connection and the peer list. Shutting down takes two steps in order: cancel the
 * listener, then finish the channel and join the worker.
 */
#include "Services/ContainerAPIService/Client/ProgressUpdateClient.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "ContainerXPC/Channel.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateWire.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using namespace xpc;
using ContainerXPC::XPCMessage;
using TerminalProgress::ProgressUpdateEvent;

namespace {

const char* typeName(Type type) {
  switch (type) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "bool";
    case Type::int64:
      return "int64";
    case Type::uint64:
      return "uint64";
    case Type::date:
      return "date";
    case Type::string:
      return "string";
    case Type::data:
      return "data";
    case Type::fd:
      return "fd";
    case Type::array:
      return "array";
    case Type::dictionary:
      return "dictionary";
    case Type::endpoint:
      return "endpoint";
    case Type::connection:
      return "connection";
    case Type::error:
      return "error";
  }
  return "unknown";
}

}  // namespace

// The state the listener's and the peers' event handlers share with the
// client. The handlers hold it weakly, so it goes with the client.
class ProgressUpdateClient::Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(TerminalProgress::ProgressHandler handler, std::shared_ptr<spdlog::logger> log)
      : handler_(std::move(handler)), log_(std::move(log)) {}

  // The endpoint of the new listener; null when none could be made.
  xpc_endpoint_t start() {
    worker_ = std::jthread([this] { deliver(); });
    std::lock_guard lock(mutex_);
    connection_ = xpc_connection_create(nullptr, nullptr);
    // weak_from_this() is usable only once a shared_ptr owns the object, so this setup cannot move
    // into the constructor. The handler is set before activation, so that no event finds the
    // connection without one.
    xpc_connection_set_event_handler(connection_, [weak = weak_from_this()](xpc_object_t event) {
      if (auto self = weak.lock()) self->listenerEvent(event);
    });
    xpc_connection_activate(connection_);
    return xpc_endpoint_create(connection_);
  }

  bool listening() {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
  }

  // Cancelling the listener reports an error to its handler, which drops the peers.
  void stopListening() {
    std::lock_guard lock(mutex_);
    if (!connection_) return;
    xpc_connection_cancel(connection_);
    connection_ = nullptr;
  }

  // Hands over what is queued, then ends the delivery thread.
  void stopDelivering() {
    batches_.finish();
    // After the first join joinable() is false, so the destructor can repeat this after finish().
    // The progress handler must not end up here itself, for the worker would then be joining its
    // own thread.
    if (worker_.joinable()) worker_.join();
  }

  void listenerEvent(const xpc_object_t& event) {
    const Type type = xpc_get_type(event);
    if (type == XPC_TYPE_CONNECTION) {
      accept(event);
    } else if (type == XPC_TYPE_ERROR) {
      std::lock_guard lock(mutex_);
      // Only cancels: a peer leaves the list through its own error event in peerEvent().
      for (const auto& peer : peers_) xpc_connection_cancel(peer);
    } else {
      log_->error("progress listener: unhandled xpc object type: {}", typeName(type));
    }
  }

  void peerEvent(const xpc_connection_t& peer, const xpc_object_t& event) {
    const Type type = xpc_get_type(event);
    if (type == XPC_TYPE_DICTIONARY) {
      auto batch = events(XPCMessage(event));
      // Null when the sender asked for no answer; such a batch is queued even when empty, as one
      // of custom events alone would be. The answer goes out after the push, so it tells the
      // sender that its batch is queued.
      const xpc_object_t reply = xpc_dictionary_create_reply(event);
      // An empty request is the service closing its side, not a batch.
      if (!reply || !batch.empty()) batches_.push(std::move(batch));
      if (reply) xpc_connection_send_message(peer, reply);
    } else if (type == XPC_TYPE_ERROR) {
      std::lock_guard lock(mutex_);
      std::erase(peers_, peer);
    } else {
      log_->error("progress listener: unhandled xpc object type: {}; dropping the peer (pid {})",
                  typeName(type), xpc_connection_get_pid(peer));
      xpc_connection_cancel(peer);
    }
  }

 private:
  void accept(const xpc_connection_t& peer) {
    const uid_t peerUser = xpc_connection_get_euid(peer);
    // Checked before the peer is listed or activated, so that no message of a refused one is
    // handled.
    if (peerUser != ::geteuid()) {
      log_->error("progress listener: refusing a peer of user id {} (pid {})", peerUser,
                  xpc_connection_get_pid(peer));
      xpc_connection_cancel(peer);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Listed before activation, since the handler below holds the peer only weakly and its error
      // event must find an entry to erase.
      peers_.push_back(peer);
    }
    // The peer's own handler holds it weakly, or the two would keep each other.
    xpc_connection_set_event_handler(
        peer, [weak = weak_from_this(), weakPeer = std::weak_ptr<Object>(peer)](xpc_object_t event) {
          auto self = weak.lock();
          auto connection = weakPeer.lock();
          if (self && connection) self->peerEvent(connection, event);
        });
    xpc_connection_activate(peer);
  }

  void deliver() {
    // Tests whether a batch came, not whether it holds events, so an empty batch still reaches the
    // handler. Finishing the channel is what ends the loop.
    while (auto batch = batches_.next()) {
      try {
        handler_(std::move(*batch));
      } catch (const std::exception& error) {
        log_->error("progress handler failed: {}", error.what());
      }
    }
  }

  TerminalProgress::ProgressHandler handler_;
  std::shared_ptr<spdlog::logger> log_;
  ContainerXPC::Channel<std::vector<ProgressUpdateEvent>> batches_;
  std::mutex mutex_;
  xpc_connection_t connection_;
  std::vector<xpc_connection_t> peers_;
  // Last, so that it stops before the members it uses go.
  std::jthread worker_;
};

ProgressUpdateClient::ProgressUpdateClient(TerminalProgress::ProgressHandler handler, XPCMessage& request,
                                           std::shared_ptr<spdlog::logger> log)
    : listener_(
          std::make_shared<Listener>(std::move(handler), log ? std::move(log) : spdlog::default_logger())) {
  endpoint_ = listener_->start();
  // Without an endpoint the request goes out unchanged, and ProgressUpdateService::create() on the
  // other side returns null when it finds none.
  if (endpoint_) request.set(XPCKeys::progressUpdateEndpoint, endpoint_);
}

ProgressUpdateClient::~ProgressUpdateClient() {
  listener_->stopListening();
  listener_->stopDelivering();
}

void ProgressUpdateClient::finish() {
  if (!listener_->listening()) return;
  listener_->stopListening();
  listener_->stopDelivering();
}

std::vector<ProgressUpdateEvent> ProgressUpdateClient::events(const XPCMessage& message) {
  std::vector<ProgressUpdateEvent> events;
  // Walks the table, not the message, so the sender's order is not kept: addTasks 2 followed by a
  // setDescription comes out with the description first. A setTasks of 0 makes no event at all.
  for (const auto& entry : progressUpdateKeys) {
    if (entry.fromText) {
      if (auto text = message.string(entry.key)) events.push_back(entry.fromText(std::move(*text)));
    } else if (const std::int64_t value = message.int64(entry.key); value != 0) {
      events.push_back(entry.fromValue(value));
    }
  }
  return events;
}

void ProgressUpdateClient::handlePeerEvent(const xpc_connection_t& peer, const xpc_object_t& event) {
  listener_->peerEvent(peer, event);
}

}  // namespace ContainerAPIClient
