/*
 * Turns each container operation into one request: an XPCMessage is built for a route, filled by
 * key, sent over the shared xpcClient, and any reply is read back by key. Structured arguments
 * travel as JSON through setJSON, plain ones as direct values, and open descriptors as file
 * handles. Most bodies run inside wrappingErrors, which is given the operation's message; create
 * does the same work by hand, while diskUsage sends without it. The calls keep no state between
 * them beyond the connection, which bootstrap and createProcess also pass to the process objects
 * they return.
 */
#include "Services/ContainerAPIService/Client/ContainerClient.h"

#include <chrono>
#include <exception>

#include "Services/ContainerAPIService/Client/ErrorWrapping.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using ContainerXPC::XPCClient;
using ContainerXPC::XPCMessage;
using namespace ContainerResource;

namespace {

// Also bounds get, which goes through list.
constexpr std::chrono::seconds listTimeout{10};
// Five minutes, used in both directions, since a copy may move far more data than the other
// requests.
constexpr std::chrono::seconds copyTimeout{300};

// Index 0 is standard input, 1 output, 2 error; a fourth element is refused
// (the handles before it have been taken by then).
void setStdio(XPCMessage& message, const ContainerClient::Stdio& stdio) {
  // The position in this array is the descriptor number, so the order must stay input, output,
  // error.
  constexpr std::array keys{XPCKeys::stdin, XPCKeys::stdout, XPCKeys::stderr};
  for (std::size_t index = 0; index < stdio.size(); ++index) {
    // The range test comes before the test for an empty element, so four elements fail with
    // "invalid fd 3" even when the last one is empty. A shorter vector is fine, and its missing
    // streams are left out.
    if (index >= keys.size())
      throw VantrelError(VantrelError::Code::invalidArgument, "invalid fd " + std::to_string(index));
    if (stdio[index]) message.set(keys[index], *stdio[index]);
  }
}

}  // namespace

ContainerClient::ContainerClient()
    : xpcClient(std::make_shared<XPCClient>(std::string(apiServerServiceName))) {}

// The configuration, kernel and options are always sent; the init image and runtime data get a key
// only when the caller gave them, so the receiver can tell "not given" from an empty value.
void ContainerClient::create(const ContainerConfiguration& configuration,
                             const ContainerCreateOptions& options, const Vantrel::Kernel& kernel,
                             const std::optional<std::string>& initImage,
                             const std::optional<std::vector<std::uint8_t>>& runtimeData) const {
  try {
    XPCMessage request(XPCRoute::containerCreate);
    setJSON(request, XPCKeys::containerConfig, configuration);
    setJSON(request, XPCKeys::kernel, kernel);
    setJSON(request, XPCKeys::containerOptions, options);
    if (initImage) request.set(XPCKeys::initImage, *initImage);
    if (runtimeData) request.set(XPCKeys::runtimeData, *runtimeData);
    xpcClient->send(request, XPCClient::xpcRegistrationTimeout);
  } catch (const VantrelError&) {
    // Rethrown untouched, so the caller still sees the original code and message. Only other
    // exceptions become internalError below, with the original kept as the cause.
    throw;
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, "failed to create container",
                       std::current_exception());
  }
}

std::vector<ContainerSnapshot> ContainerClient::list(const ContainerListFilters& filters) const {
  return wrappingErrors("failed to list containers", [&] {
    XPCMessage request(XPCRoute::containerList);
    setJSON(request, XPCKeys::listFilters, filters);
    // The reply is a named local so that it lives until decodeJSON has finished with the data
    // taken from it; stats does the same.
    const XPCMessage reply = xpcClient->send(request, listTimeout);
    const auto containers = reply.dataNoCopy(XPCKeys::containers);
    // A reply without the key counts as no containers, not as a failure.
    if (!containers) return std::vector<ContainerSnapshot>();
    return decodeJSON<std::vector<ContainerSnapshot>>(*containers);
  });
}

ContainerSnapshot ContainerClient::get(const std::string& id) const {
  // Asks for a list filtered to this one id, so the timeout and the error message of list apply
  // here too. Only an empty result is turned into notFound.
  auto containers = list(ContainerListFilters({id}, std::nullopt, {}));
  if (containers.empty())
    throw VantrelError(VantrelError::Code::notFound, "get failed: container " + id + " not found");
  // The vector is a local about to go away, so its first element can be moved out instead of
  // copied.
  return std::move(containers.front());
}

ClientProcessImpl ContainerClient::bootstrap(const std::string& id, const Stdio& stdio,
                                             const std::map<std::string, std::string>& dynamicEnv) const {
  XPCMessage request(XPCRoute::containerBootstrap);
  // Runs before wrappingErrors is entered, so an invalidArgument for a surplus stream leaves as it
  // was thrown. In createProcess the same call sits inside the wrapper.
  setStdio(request, stdio);
  return wrappingErrors("failed to bootstrap container", [&] {
    setJSON(request, XPCKeys::dynamicEnv, dynamicEnv);
    request.set(XPCKeys::id, id);
    xpcClient->send(request);
    // No process identifier is passed: the result stands for the container's own first process,
    // whereas createProcess passes the identifier of the process it added.
    return ClientProcessImpl(id, std::nullopt, xpcClient);
  });
}

ClientProcessImpl ContainerClient::createProcess(const std::string& containerId, const std::string& processId,
                                                 const ProcessConfiguration& configuration,
                                                 const Stdio& stdio) const {
  return wrappingErrors("failed to create process in container", [&] {
    XPCMessage request(XPCRoute::containerCreateProcess);
    request.set(XPCKeys::id, containerId);
    request.set(XPCKeys::processIdentifier, processId);
    setJSON(request, XPCKeys::processConfig, configuration);
    // Follows the plain values but must come before send, as the streams travel in the same
    // message.
    setStdio(request, stdio);
    xpcClient->send(request);
    return ClientProcessImpl(containerId, processId, xpcClient);
  });
}

// The container's id is sent twice, once as the container and once as the process identifier; that
// is how the request addresses the container itself rather than a process added by createProcess.
void ContainerClient::kill(const std::string& id, const std::string& signal) const {
  wrappingErrors("failed to kill container", [&] {
    XPCMessage request(XPCRoute::containerKill);
    request.set(XPCKeys::id, id);
    request.set(XPCKeys::processIdentifier, id);
    request.set(XPCKeys::signal, signal);
    xpcClient->send(request);
  });
}

void ContainerClient::stop(const std::string& id, const ContainerStopOptions& opts) const {
  wrappingErrors("failed to stop container", [&] {
    XPCMessage request(XPCRoute::containerStop);
    request.set(XPCKeys::id, id);
    setJSON(request, XPCKeys::stopOptions, opts);
    xpcClient->send(request);
  });
}

void ContainerClient::delete_(const std::string& id, bool force) const {
  wrappingErrors("failed to delete container", [&] {
    XPCMessage request(XPCRoute::containerDelete);
    request.set(XPCKeys::id, id);
    // Sent for false as well, so the key is present in each delete request.
    request.set(XPCKeys::forceDelete, force);
    xpcClient->send(request);
  });
}

std::uint64_t ContainerClient::diskUsage(const std::string& id) const {
  XPCMessage request(XPCRoute::containerDiskUsage);
  request.set(XPCKeys::id, id);
  // The size is read straight from the temporary reply, and whatever send throws reaches the
  // caller without an operation message.
  return xpcClient->send(request).uint64(XPCKeys::containerSize);
}

std::array<VantrelOS::FileHandle, 2> ContainerClient::logs(const std::string& id) const {
  return wrappingErrors("failed to get logs for container " + id, [&] {
    XPCMessage request(XPCRoute::containerLogs);
    request.set(XPCKeys::id, id);
    auto handles = xpcClient->send(request).fileHandles(XPCKeys::logs);
    // A reply without handles is an error here, since there is no meaningful empty pair to return.
    if (!handles) throw VantrelError(VantrelError::Code::internalError, "no log fds returned");
    return std::move(*handles);
  });
}

VantrelOS::FileHandle ContainerClient::dial(const std::string& id, std::uint32_t port) const {
  XPCMessage request(XPCRoute::containerDial);
  request.set(XPCKeys::id, id);
  request.set(XPCKeys::port, port);
  // Only the exchange itself is wrapped. A reply that arrives without a descriptor is reported
  // separately below, so the two failures can be told apart by their messages.
  const XPCMessage reply = wrappingErrors("failed to dial port " + std::to_string(port) + " on container",
                                          [&] { return xpcClient->send(request); });
  auto handle = reply.fileHandle(XPCKeys::fd);
  if (!handle)
    throw VantrelError(VantrelError::Code::internalError,
                       "failed to get fd for vsock port " + std::to_string(port));
  return std::move(*handle);
}

void ContainerClient::copyIn(const std::string& id, const std::string& source, const std::string& destination,
                             std::uint32_t mode, bool createParents) const {
  wrappingErrors("failed to copy into container " + id, [&] {
    XPCMessage request(XPCRoute::containerCopyIn);
    request.set(XPCKeys::id, id);
    request.set(XPCKeys::sourcePath, source);
    request.set(XPCKeys::destinationPath, destination);
    // The mode exists in this direction only; copyOut has no such argument and sends no key for
    // it.
    request.set(XPCKeys::fileMode, mode);
    request.set(XPCKeys::createParents, createParents);
    xpcClient->send(request, copyTimeout);
  });
}

void ContainerClient::copyOut(const std::string& id, const std::string& source,
                              const std::string& destination, bool createParents) const {
  wrappingErrors("failed to copy from container " + id, [&] {
    XPCMessage request(XPCRoute::containerCopyOut);
    request.set(XPCKeys::id, id);
    request.set(XPCKeys::sourcePath, source);
    request.set(XPCKeys::destinationPath, destination);
    request.set(XPCKeys::createParents, createParents);
    xpcClient->send(request, copyTimeout);
  });
}

ContainerStats ContainerClient::stats(const std::string& id) const {
  return wrappingErrors("failed to get statistics for container " + id, [&] {
    XPCMessage request(XPCRoute::containerStats);
    request.set(XPCKeys::id, id);
    const XPCMessage reply = xpcClient->send(request);
    const auto statistics = reply.dataNoCopy(XPCKeys::statistics);
    // Unlike list, which has an empty list to fall back on, there is no neutral value for
    // statistics, so missing data is an error.
    if (!statistics) throw VantrelError(VantrelError::Code::internalError, "no statistics data returned");
    return decodeJSON<ContainerStats>(*statistics);
  });
}

// The archive path is resolved against the caller's working directory before it is sent: "out.tar"
// requested from /work goes out as "/work/out.tar", while an absolute path stays as it is.
void ContainerClient::export_(const std::string& id, const std::filesystem::path& archive) const {
  wrappingErrors("failed to export container", [&] {
    XPCMessage request(XPCRoute::containerExport);
    request.set(XPCKeys::id, id);
    // The server has its own working directory: a relative path means ours.
    request.set(XPCKeys::archive, std::filesystem::absolute(archive).string());
    xpcClient->send(request);
  });
}

}  // namespace ContainerAPIClient
