/*
 * Turns each operation on a process into one message over the connection handed to the
 * constructor. The messages all start from request(), which fills in the container and process
 * ids, and the operation then adds its own keys. Only wait() reads its reply.
 */
#include "Services/ContainerAPIService/Client/ClientProcess.h"

#include <limits>

#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using ContainerXPC::XPCMessage;

ClientProcessImpl::ClientProcessImpl(std::string containerId, std::optional<std::string> processId,
                                     std::shared_ptr<ContainerXPC::XPCClient> xpcClient)
    : containerId_(std::move(containerId)),
      processId_(std::move(processId)),
      xpcClient_(std::move(xpcClient)) {}

std::string ClientProcessImpl::id() const {
  // Only an absent process id falls back to the container id; one that is present but empty is
  // returned as it is.
  return processId_.value_or(containerId_);
}

XPCMessage ClientProcessImpl::request(std::string_view route) const {
  XPCMessage message(route);
  message.set(XPCKeys::id, containerId_);
  // For an init process both keys carry the same value: container "web" without a process id sends
  // "web" twice.
  message.set(XPCKeys::processIdentifier, id());
  return message;
}

void ClientProcessImpl::start() {
  xpcClient_->send(request(XPCRoute::containerStartProcess));
}

void ClientProcessImpl::resize(const VantrelOS::Terminal::Size& size) {
  auto message = request(XPCRoute::containerResize);
  message.set(XPCKeys::width, size.width());
  message.set(XPCKeys::height, size.height());
  xpcClient_->send(message);
}

void ClientProcessImpl::kill(std::int32_t signal) {
  auto message = request(XPCRoute::containerKill);
  message.set(XPCKeys::signal, signal);
  xpcClient_->send(message);
}

std::int32_t ClientProcessImpl::wait() {
  const std::int64_t status = xpcClient_->send(request(XPCRoute::containerWait)).int64(XPCKeys::exitCode);
  // The range is checked on the 64-bit value, before the cast. Narrowed unchecked, 4294967296
  // would typically become 0 and read as a successful exit.
  if (status < std::numeric_limits<std::int32_t>::min() || status > std::numeric_limits<std::int32_t>::max())
    throw VantrelError(VantrelError::Code::internalError,
                       "exit code " + std::to_string(status) + " of process " + id() + " is out of range");
  return static_cast<std::int32_t>(status);
}

}  // namespace ContainerAPIClient
