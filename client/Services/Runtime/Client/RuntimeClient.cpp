/*
 * Turns calls on one container's runtime into XPC messages. Each operation fills a request with
 * its route and arguments, sends it over the shared connection and, where an answer is expected,
 * reads it from the reply. Only the code inside wrappingErrors() has its failures turned into
 * internalError. Building most requests and checking or decoding replies happens outside it, so
 * those errors reach the caller with their own codes. The free functions at the end read values
 * out of a received message and report a missing one as invalidArgument.
 */
#include "Services/Runtime/Client/RuntimeClient.h"

#include <limits>

#include "ContainerXPC/MessageJSON.h"
#include "VantrelError/VantrelError.h"

namespace RuntimeClient {

using ContainerXPC::XPCClient;
using ContainerXPC::XPCMessage;

namespace {

// Runs the work and passes its result through. Whatever it throws is replaced by an internalError
// with this message and the original as its cause, so a caller that needs the original code must
// look at the cause.
template <class Work>
auto wrappingErrors(const std::string& message, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, message, std::current_exception());
  }
}

// Element 0 is stdin, 1 stdout, 2 stderr; each stored handle is closed.
void setStdio(XPCMessage& message, const RuntimeClient::Stdio& stdio) {
  // The position in this array is the descriptor number, so the order must stay as it is.
  constexpr std::string_view keys[] = {RuntimeKeys::stdin, RuntimeKeys::stdout, RuntimeKeys::stderr};
  for (std::size_t index = 0; index < stdio.size(); ++index) {
    // A list may be shorter than three, and the streams left out are simply not sent. A fourth
    // element is refused even when it is empty, as index 3 has no key.
    if (index >= std::size(keys))
      throw VantrelError(VantrelError::Code::invalidArgument, "invalid fd " + std::to_string(index));
    if (stdio[index]) message.set(keys[index], *stdio[index]);
  }
}

}  // namespace

std::string RuntimeClient::machServiceLabel(const std::string& runtime, const std::string& id) {
  return "com.veduv.container.runtime." + runtime + "." + id;
}

// Connects in two steps: a short-lived connection to the named service asks for an endpoint, then
// a lasting connection is made from that endpoint. The time-out covers the first request only.
RuntimeClient RuntimeClient::create(const std::string& id, const std::string& runtime,
                                    std::chrono::nanoseconds timeout) {
  const std::string label = machServiceLabel(runtime, id);
  xpc::xpc_object_t endpoint;
  {
    // This connection serves the one request only.
    XPCClient service(label);
    const XPCMessage reply = wrappingErrors("failed to create container " + id, [&] {
      return service.send(XPCMessage(RuntimeRoutes::createEndpoint), timeout);
    });
    // Kept in a variable outside the block, because the reply and the first connection are gone
    // when the block ends.
    endpoint = reply.endpoint(RuntimeKeys::runtimeServiceEndpoint);
    if (!endpoint)
      throw VantrelError(VantrelError::Code::internalError, "failed to get endpoint for runtime service");
  }
  // Held by shared_ptr so that copies of the client use this one connection.
  auto client = std::make_shared<XPCClient>(xpc::xpc_connection_create_from_endpoint(endpoint), label);
  return RuntimeClient(id, runtime, std::move(client));
}

void RuntimeClient::bootstrap(const Stdio& stdio,
                              const std::vector<NetworkBootstrapInfo>& networkBootstrapInfos,
                              const std::map<std::string, std::string>& dynamicEnv) const {
  XPCMessage request(RuntimeRoutes::bootstrap);
  // Outside the wrapper, so too many streams surface as invalidArgument and not as a failed
  // bootstrap.
  setStdio(request, stdio);
  wrappingErrors("failed to bootstrap container " + id_, [&] {
    // Encoding sits inside the wrapper here, unlike in createProcess() and stop(), so a failure to
    // encode is also reported as a failed bootstrap.
    ContainerXPC::setJSON(request, RuntimeKeys::dynamicEnv, dynamicEnv);
    ContainerXPC::setJSON(request, RuntimeKeys::networkBootstrapInfos, networkBootstrapInfos);
    client_->send(request);
  });
}

SandboxSnapshot RuntimeClient::state() const {
  const XPCMessage reply = wrappingErrors("failed to get state for container " + id_,
                                          [&] { return client_->send(XPCMessage(RuntimeRoutes::state)); });
  // Runs after the wrapper, so a reply without a snapshot gives invalidArgument, and a malformed
  // one gives the decoding error itself.
  return sandboxSnapshot(reply);
}

// The process is only described here; startProcess() with the same id sets it running. The
// configuration is encoded and the streams are stored before the wrapper, so their errors arrive
// unchanged.
void RuntimeClient::createProcess(const std::string& processID,
                                  const ContainerResource::ProcessConfiguration& config,
                                  const Stdio& stdio) const {
  XPCMessage request(RuntimeRoutes::createProcess);
  request.set(RuntimeKeys::id, processID);
  ContainerXPC::setJSON(request, RuntimeKeys::processConfig, config);
  setStdio(request, stdio);
  wrappingErrors("failed to create process " + processID + " in container " + id_,
                 [&] { client_->send(request); });
}

void RuntimeClient::startProcess(const std::string& processID) const {
  XPCMessage request(RuntimeRoutes::start);
  request.set(RuntimeKeys::id, processID);
  wrappingErrors("failed to start process " + processID + " in container " + id_,
                 [&] { client_->send(request); });
}

void RuntimeClient::stop(const ContainerResource::ContainerStopOptions& options) const {
  XPCMessage request(RuntimeRoutes::stop);
  // Encoded before the wrapper, so an encoding error is not reported as a failure to stop.
  ContainerXPC::setJSON(request, RuntimeKeys::stopOptions, options);
  wrappingErrors("failed to stop container " + id_, [&] { client_->send(request); });
}

void RuntimeClient::kill(const std::string& processID, const std::string& signal) const {
  XPCMessage request(RuntimeRoutes::kill);
  request.set(RuntimeKeys::id, processID);
  request.set(RuntimeKeys::signal, signal);
  wrappingErrors("failed to send signal " + signal + " to process " + processID + " in container " + id_,
                 [&] { client_->send(request); });
}

void RuntimeClient::resize(const std::string& processID, VantrelOS::Terminal::Size size) const {
  XPCMessage request(RuntimeRoutes::resize);
  request.set(RuntimeKeys::id, processID);
  // Both dimensions are widened to 64 bits, the unsigned integer type used for the numbers in
  // these requests.
  request.set(RuntimeKeys::width, static_cast<std::uint64_t>(size.width()));
  request.set(RuntimeKeys::height, static_cast<std::uint64_t>(size.height()));
  wrappingErrors("failed to resize pty for process " + processID + " in container " + id_,
                 [&] { client_->send(request); });
}

// Blocks the calling thread until the service replies, then builds the status from the code and
// the exit time in the reply.
Vantrel::ExitStatus RuntimeClient::wait(const std::string& processID) const {
  XPCMessage request(RuntimeRoutes::wait);
  request.set(RuntimeKeys::id, processID);
  const XPCMessage reply = wrappingErrors("failed to wait for process " + processID + " in container " + id_,
                                          [&] { return client_->send(request); });
  const std::int64_t code = reply.int64(RuntimeKeys::exitCode);
  // Checked before narrowing to 32 bits: a code of 4294967296 would otherwise be cut to 0 and look
  // like a successful exit.
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
    throw VantrelError(VantrelError::Code::internalError,
                       "exit code " + std::to_string(code) + " of process " + processID + " is out of range");
  // An absent date reads as 0 nanoseconds since 1970: the epoch.
  return Vantrel::ExitStatus(static_cast<std::int32_t>(code), reply.date(RuntimeKeys::exitedAt).systemTime());
}

VantrelOS::FileHandle RuntimeClient::dial(std::uint32_t port) const {
  XPCMessage request(RuntimeRoutes::dial);
  request.set(RuntimeKeys::port, static_cast<std::uint64_t>(port));
  const XPCMessage reply = wrappingErrors("failed to dial " + std::to_string(port) + " on " + id_,
                                          [&] { return client_->send(request); });
  auto fd = reply.fileHandle(RuntimeKeys::fd);
  // A reply can arrive without a descriptor. That is reported as internalError with the port,
  // apart from a failure of the exchange itself.
  if (!fd)
    throw VantrelError(VantrelError::Code::internalError,
                       "failed to get fd for vsock port " + std::to_string(port));
  // Moved out of the optional, so ownership of the descriptor passes to the caller.
  return std::move(*fd);
}

void RuntimeClient::shutdown() const {
  wrappingErrors("failed to shutdown container " + id_,
                 [&] { client_->send(XPCMessage(RuntimeRoutes::shutdown)); });
}

void RuntimeClient::copyIn(const std::string& source, const std::string& destination, std::uint32_t mode,
                           bool createParents) const {
  XPCMessage request(RuntimeRoutes::copyIn);
  request.set(RuntimeKeys::sourcePath, source);
  request.set(RuntimeKeys::destinationPath, destination);
  request.set(RuntimeKeys::fileMode, static_cast<std::uint64_t>(mode));
  request.set(RuntimeKeys::createParents, createParents);
  // Passes the 300-second copyTimeout, as copyOut() and snapshotDisk() do; the other operations
  // name no time-out when they send.
  wrappingErrors("failed to copy into container " + id_, [&] { client_->send(request, copyTimeout); });
}

// Takes no file mode, unlike copyIn(); otherwise the request has the same keys, with the source
// now inside the container.
void RuntimeClient::copyOut(const std::string& source, const std::string& destination,
                            bool createParents) const {
  XPCMessage request(RuntimeRoutes::copyOut);
  request.set(RuntimeKeys::sourcePath, source);
  request.set(RuntimeKeys::destinationPath, destination);
  request.set(RuntimeKeys::createParents, createParents);
  wrappingErrors("failed to copy from container " + id_, [&] { client_->send(request, copyTimeout); });
}

void RuntimeClient::snapshotDisk(const std::string& imagePath, const std::string& destinationPath) const {
  XPCMessage request(RuntimeRoutes::snapshotDisk);
  request.set(RuntimeKeys::imagePath, imagePath);
  request.set(RuntimeKeys::destinationPath, destinationPath);
  wrappingErrors("failed to snapshot disk in container " + id_, [&] { client_->send(request, copyTimeout); });
}

ContainerResource::ContainerStats RuntimeClient::statistics() const {
  const XPCMessage reply = wrappingErrors("failed to get statistics for container " + id_, [&] {
    return client_->send(XPCMessage(RuntimeRoutes::statistics));
  });
  // The bytes are read without a copy, so the reply is kept in a local that lives until decoding
  // is done.
  const auto data = reply.dataNoCopy(RuntimeKeys::statistics);
  if (!data) throw VantrelError(VantrelError::Code::internalError, "no statistics data returned");
  return ContainerXPC::decodeJSON<ContainerResource::ContainerStats>(*data);
}

// Checks only that an id is present; its content is passed on as received.
std::string id(const XPCMessage& message) {
  auto value = message.string(RuntimeKeys::id);
  if (!value) throw VantrelError(VantrelError::Code::invalidArgument, "no id");
  return std::move(*value);
}

// A missing list is an error, while an encoded empty list decodes to an empty vector. A sender
// with no networks must therefore still set the key, as bootstrap() does.
std::vector<NetworkBootstrapInfo> networkBootstrapInfos(const XPCMessage& message) {
  const auto data = message.dataNoCopy(RuntimeKeys::networkBootstrapInfos);
  if (!data)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "missing networkBootstrapInfos in bootstrap message");
  return ContainerXPC::decodeJSON<std::vector<NetworkBootstrapInfo>>(*data);
}

// Shared by state(), which applies it to the reply it receives.
SandboxSnapshot sandboxSnapshot(const XPCMessage& message) {
  const auto data = message.dataNoCopy(RuntimeKeys::snapshot);
  if (!data) throw VantrelError(VantrelError::Code::invalidArgument, "no state data returned");
  return ContainerXPC::decodeJSON<SandboxSnapshot>(*data);
}

}  // namespace RuntimeClient
