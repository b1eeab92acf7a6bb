// The listening end of the progress side channel: an anonymous listener
// whose endpoint travels in the request under "progressUpdateEndpoint". The
// service connects back to it and sends one dictionary per batch of events;
// each becomes an array of ProgressUpdateEvent for the handler. A dictionary
// that asks for a reply is answered once the batches before it (and its own,
// when it has any) are queued for the handler: the service closes its side
// with such an empty request, so that everything it sent has arrived when
// its reply to the main request comes.
//
// The handler is called on a thread of this client, one batch at a time in
// arrival order, and never after the client is gone, so it may refer to the
// caller's own state. A peer that sends something other than dictionaries is
// logged and dropped, and one running as another user is refused at once;
// neither affects the request.
//
// The requester's order: build the request, make the client (only when the
// caller wants progress), send, and call finish() after a successful reply;
// on failure the client is simply destroyed.
#pragma once

#include <memory>
#include <vector>

#include "ContainerXPC/XPCMessage.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "xpc/xpc.h"

namespace spdlog {
class logger;
}

namespace ContainerAPIClient {

class ProgressUpdateClient {
 public:
  // Starts listening and writes the endpoint into `request` (whose copies
  // share it). The log defaults to spdlog's default logger.
  ProgressUpdateClient(TerminalProgress::ProgressHandler handler, ContainerXPC::XPCMessage& request,
                       std::shared_ptr<spdlog::logger> log = nullptr);
  // Stops listening and waits for a handler call in progress.
  ~ProgressUpdateClient();
  ProgressUpdateClient(const ProgressUpdateClient&) = delete;
  ProgressUpdateClient& operator=(const ProgressUpdateClient&) = delete;

  // Stops listening and returns once every batch received has been handed to
  // the handler. A second call does nothing.
  void finish();

  // The listener's endpoint; null when no listener could be made. It stays
  // after finish().
  const xpc::xpc_endpoint_t& endpoint() const { return endpoint_; }

  // The events one message carries, in the table order of the keys: a text
  // key when present (also when empty), a count only when not zero.
  static std::vector<TerminalProgress::ProgressUpdateEvent> events(const ContainerXPC::XPCMessage& message);

  // What the listener does with one event of a peer connection. Public
  // because the transport hands over only dictionaries and errors, so the
  // other kinds cannot arrive through it in a test.
  void handlePeerEvent(const xpc::xpc_connection_t& peer, const xpc::xpc_object_t& event);

 private:
  class Listener;
  std::shared_ptr<Listener> listener_;
  xpc::xpc_endpoint_t endpoint_;
};

}  // namespace ContainerAPIClient
