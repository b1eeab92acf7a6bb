/*
 * Turns batches of progress events into XPC dictionaries and sends them to the endpoint found in a
 * request. Batches go out one-way, so nothing is learned of their arrival until the destructor,
 * whose empty request asks for an answer and so marks the end of what was sent before it. The
 * connection is cancelled after that.
 */
#include "Services/ContainerAPIService/Client/ProgressUpdateService.h"

#include <algorithm>
#include <future>

#include "Services/ContainerAPIService/Client/ProgressUpdateWire.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using namespace xpc;
using TerminalProgress::ProgressUpdateEvent;

std::unique_ptr<ProgressUpdateService> ProgressUpdateService::create(
    const ContainerXPC::XPCMessage& message) {
  const xpc_endpoint_t endpoint = message.endpoint(XPCKeys::progressUpdateEndpoint);
  if (!endpoint) return nullptr;
  return std::make_unique<ProgressUpdateService>(endpoint);
}

ProgressUpdateService::ProgressUpdateService(const xpc_endpoint_t& endpoint)
    : endpointConnection_(xpc_connection_create_from_endpoint(endpoint)) {
  // The one answer this side waits for comes through the reply callback in the destructor, so
  // events arriving here are dropped, errors included.
  xpc_connection_set_event_handler(endpointConnection_, [](xpc_object_t) {});
  xpc_connection_activate(endpointConnection_);
}

ProgressUpdateService::~ProgressUpdateService() {
  // Waiting on the event loop's own thread would wait for ever.
  if (!onEventLoopThread()) {
    // Shared with the reply callback, which may still run after the wait below has given up at 5
    // seconds. Whatever the callback receives, an answer or an error, ends the wait.
    auto answered = std::make_shared<std::promise<void>>();
    auto arrived = answered->get_future();
    xpc_connection_send_message_with_reply(endpointConnection_, xpc_dictionary_create_empty(), nullptr,
                                           [answered](xpc_object_t) { answered->set_value(); });
    arrived.wait_for(closeLimit);
  }
  xpc_connection_cancel(endpointConnection_);
}

xpc_object_t ProgressUpdateService::message(const std::vector<ProgressUpdateEvent>& events) {
  xpc_object_t dictionary = xpc_dictionary_create_empty();
  for (const auto& event : events) {
    // A kind has a single key, so a batch of addTasks 2 and then addTasks 3 leaves 3 under it, not
    // 5.
    const auto entry = std::find_if(progressUpdateKeys.begin(), progressUpdateKeys.end(),
                                    [&](const ProgressUpdateKey& key) { return key.kind == event.kind(); });
    if (entry == progressUpdateKeys.end()) continue;  // custom
    if (entry->fromText)
      xpc_dictionary_set_string(dictionary, entry->key, event.text());
    else
      xpc_dictionary_set_int64(dictionary, entry->key, event.value());
  }
  return dictionary;
}

void ProgressUpdateService::handler(const std::vector<ProgressUpdateEvent>& events) {
  xpc_connection_send_message(endpointConnection_, message(events));
}

TerminalProgress::ProgressHandler ProgressUpdateService::progressHandler() {
  return [this](std::vector<ProgressUpdateEvent> events) { handler(events); };
}

}  // namespace ContainerAPIClient
