// Connections: to a named service (a socket file in the runtime directory),
// listeners for a named service or anonymous ones, and connections made from
// an anonymous listener's endpoint. Events and replies run on the
// connection's target queue (a serial queue); replies are matched to their
// request by id, so they may come back in any order.
//
// Errors delivered to event and reply handlers:
// - XPC_ERROR_CONNECTION_INVALID: the service is missing or refused the
//   connection, the connection was cancelled, or, on a listener's side, the
//   client went away. Delivered to an event handler at most once.
// - XPC_ERROR_CONNECTION_INTERRUPTED: the peer of a client connection went
//   away; requests in flight fail with it. A named-service connection
//   reconnects on its next send; one made from an endpoint is then invalid.
// A peer that sends a malformed or oversized frame is logged and dropped as
// if it had gone away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "xpc/Object.h"
#include "xpc/Runtime.h"

namespace xpc {

using xpc_handler_t = std::function<void(xpc_object_t)>;

inline constexpr std::uint64_t XPC_CONNECTION_MACH_SERVICE_LISTENER = 1;

// A client connection to `name`, or with XPC_CONNECTION_MACH_SERVICE_LISTENER
// the service's listener, whose events are new connections (XPC_TYPE_CONNECTION).
xpc_connection_t xpc_connection_create_mach_service(std::string_view name, dispatch_queue_t queue,
                                                    std::uint64_t flags);
// With no name: an anonymous listener, reached through xpc_endpoint_create().
xpc_connection_t xpc_connection_create(const char* name, dispatch_queue_t queue);
// The endpoint of an anonymous listener; it can travel in a message.
xpc_endpoint_t xpc_endpoint_create(const xpc_connection_t& listener);
xpc_connection_t xpc_connection_create_from_endpoint(const xpc_endpoint_t& endpoint);

void xpc_connection_set_event_handler(const xpc_connection_t& connection, xpc_handler_t handler);
void xpc_connection_set_target_queue(const xpc_connection_t& connection, dispatch_queue_t queue);
void xpc_connection_activate(const xpc_connection_t& connection);
void xpc_connection_resume(const xpc_connection_t& connection);
void xpc_connection_cancel(const xpc_connection_t& connection);

// A dictionary made with xpc_dictionary_create_reply() goes back as the reply
// to its request.
void xpc_connection_send_message(const xpc_connection_t& connection, const xpc_object_t& message);
// `handler` gets the reply dictionary or an error object, on `replyQueue` or
// else on the connection's target queue.
void xpc_connection_send_message_with_reply(const xpc_connection_t& connection, const xpc_object_t& message,
                                            dispatch_queue_t replyQueue, xpc_handler_t handler);

// Sends a request and waits for its reply (a dictionary or an error object).
// While no other thread reads the connection, the calling thread reads it
// itself, which saves handing each reply over between threads. With a
// deadline (a stand-in addition): null once it passed, and a reply that comes
// later is dropped. Refused (connection invalid) on the event loop's thread,
// where handlers run and the wait would never end.
xpc_object_t xpc_connection_send_message_with_reply_sync(
    const xpc_connection_t& connection, const xpc_object_t& message,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The peer's process id and effective user id (from the socket's peer
// credentials); 0 and -1 while unknown, as for a connection made from an
// endpoint, whose socket pair this process made itself.
pid_t xpc_connection_get_pid(const xpc_connection_t& connection);
uid_t xpc_connection_get_euid(const xpc_connection_t& connection);
// The service name; empty for anonymous connections.
const char* xpc_connection_get_name(const xpc_connection_t& connection);

}  // namespace xpc
