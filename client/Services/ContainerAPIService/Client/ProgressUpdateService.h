// The sending end of the progress side channel, made by a service from a
// request that carries "progressUpdateEndpoint": it connects back to the
// requester and sends each batch of events as one dictionary, without
// waiting for an answer. When the value goes it sends an empty request and
// waits (up to closeLimit) for the requester's listener to answer it, which
// it does once everything sent before has arrived; then it closes. A service
// releases it before it replies, so that every batch reaches the requester
// before the reply does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "ContainerXPC/XPCMessage.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "xpc/xpc.h"

namespace ContainerAPIClient {

class ProgressUpdateService {
 public:
  // How long closing waits for a requester that does not answer.
  static constexpr std::chrono::seconds closeLimit{5};

  // None when the request carries no endpoint.
  static std::unique_ptr<ProgressUpdateService> create(const ContainerXPC::XPCMessage& message);

  explicit ProgressUpdateService(const xpc::xpc_endpoint_t& endpoint);
  ~ProgressUpdateService();
  ProgressUpdateService(const ProgressUpdateService&) = delete;
  ProgressUpdateService& operator=(const ProgressUpdateService&) = delete;

  // One message for the batch: each event under the key of its kind (a later
  // event of a kind replaces an earlier one), custom events left out. Sent
  // also when no key is left.
  void handler(const std::vector<TerminalProgress::ProgressUpdateEvent>& events);

  // handler() as a progress handler; the service must outlive its use.
  TerminalProgress::ProgressHandler progressHandler();

  // The dictionary one batch becomes.
  static xpc::xpc_object_t message(const std::vector<TerminalProgress::ProgressUpdateEvent>& events);

 private:
  xpc::xpc_connection_t endpointConnection_;
};

}  // namespace ContainerAPIClient
