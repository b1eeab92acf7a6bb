// The container routes: each request's keys to one operation of the
// container service, and its result to the reply.
#include <limits>

#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ContainerService.h"

namespace apiserver {

using ContainerAPIClient::XPCKeys;
using ContainerAPIClient::XPCRoute;
using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using Code = VantrelError::Code;

namespace {

// Absence is the one thing tested: an empty string passes. The throw happens while the arguments
// of a service call are being put together, so a request that lacks a key changes nothing in the
// service.
std::string requiredString(const XPCMessage& request, std::string_view key) {
  auto value = request.string(key);
  if (!value) throw VantrelError(Code::invalidArgument, "missing " + std::string(key));
  return std::move(*value);
}

// A missing key is told apart from bad content: the first throws here and names the key, while
// bytes that are present go to decodeJSON, whose errors pass through unchanged.
template <class Record>
Record requiredJSON(const XPCMessage& request, std::string_view key) {
  const auto data = request.dataNoCopy(key);
  if (!data) throw VantrelError(Code::invalidArgument, "missing " + std::string(key));
  return ContainerAPIClient::decodeJSON<Record>(*data);
}

// A missing key gives nullopt, which the handlers replace with a default through value_or. A key
// that is present but does not decode is not taken for a missing one, since nothing here catches
// an error from decodeJSON.
template <class Record>
std::optional<Record> optionalJSON(const XPCMessage& request, std::string_view key) {
  const auto data = request.dataNoCopy(key);
  if (!data) return std::nullopt;
  return ContainerAPIClient::decodeJSON<Record>(*data);
}

// The braces fill Stdio by position, so the order stdin, stdout, stderr must stay; swapping two
// would cross the process's streams without a compile error.
ContainerService::Stdio stdioOf(const XPCMessage& request) {
  return {request.fileHandle(XPCKeys::stdin), request.fileHandle(XPCKeys::stdout),
          request.fileHandle(XPCKeys::stderr)};
}

// The process a request names; the container's own id names its init process.
std::string processOf(const XPCMessage& request) {
  // The argument of value_or is evaluated first, so the id must be in the request even when a
  // process identifier is. With id "web" alone the result is "web"; with process identifier "sh1"
  // added it is "sh1".
  return request.string(XPCKeys::processIdentifier).value_or(requiredString(request, XPCKeys::id));
}

// A signal name travels as a string, a number as an int64.
std::string signalOf(const XPCMessage& request) {
  // The string is tried first. Either way the service gets text: "KILL" stays as it is and the
  // number 9 becomes "9", which kill() takes as a decimal number.
  if (auto name = request.string(XPCKeys::signal)) return std::move(*name);
  return std::to_string(request.int64(XPCKeys::signal));
}

// Checks before narrowing, because the cast alone would wrap: a width of 65616 would become 80 and
// 65536 would become 0. 65535 is the largest value let through.
std::uint16_t terminalCount(const XPCMessage& request, std::string_view key) {
  const auto value = request.uint64(key);
  if (value > std::numeric_limits<std::uint16_t>::max())
    throw VantrelError(Code::invalidArgument,
                       std::string(key) + " " + std::to_string(value) + " is out of range");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The service must already be owned by a shared_ptr when this is called, so not from its
// constructor: shared_from_this() throws std::bad_weak_ptr otherwise.
std::map<std::string, XPCServer::RouteHandler> ContainerService::routes() {
  std::map<std::string, XPCServer::RouteHandler> routes;
  // The handlers below capture nothing and get the service as an argument; the wrapper made here
  // holds the shared_ptr, so the service lives at least as long as a registered handler.
  const auto add = [&](std::string_view route,
                       std::function<XPCMessage(ContainerService&, const XPCMessage&)> handler) {
    // emplace keeps the first entry of a name, so a second add for the same route would have no
    // effect.
    routes.emplace(std::string(route),
                   XPCServer::route([self = shared_from_this(), handler](const XPCMessage& request) {
                     return handler(*self, request);
                   }));
  };
  add(XPCRoute::containerCreate, [](ContainerService& service, const XPCMessage& request) {
    // The configuration and the kernel must be given, while absent options become default_. The
    // init image and runtime data are passed on as optionals, leaving the service to choose its
    // default image. The sender goes along because a share with an owner is accepted from the
    // machine service alone.
    service.create(requiredJSON<ContainerResource::ContainerConfiguration>(request, XPCKeys::containerConfig),
                   optionalJSON<ContainerResource::ContainerCreateOptions>(request, XPCKeys::containerOptions)
                       .value_or(ContainerResource::ContainerCreateOptions::default_),
                   requiredJSON<Vantrel::Kernel>(request, XPCKeys::kernel),
                   request.string(XPCKeys::initImage), request.data(XPCKeys::runtimeData), senderOf(request));
    return request.reply();
  });
  add(XPCRoute::containerBootstrap, [](ContainerService& service, const XPCMessage& request) {
    // Without dynamicEnv the service gets an empty map. This boots the sandbox with the init
    // process's streams; the init process itself waits for a containerStartProcess naming the
    // container id.
    service.bootstrap(requiredString(request, XPCKeys::id), stdioOf(request),
                      optionalJSON<std::map<std::string, std::string>>(request, XPCKeys::dynamicEnv)
                          .value_or(std::map<std::string, std::string>{}));
    return request.reply();
  });
  add(XPCRoute::containerCreateProcess, [](ContainerService& service, const XPCMessage& request) {
    // The process identifier is required here, not taken through processOf: falling back to the
    // container id would name the init process instead of a new one.
    service.createProcess(
        requiredString(request, XPCKeys::id), requiredString(request, XPCKeys::processIdentifier),
        requiredJSON<ContainerResource::ProcessConfiguration>(request, XPCKeys::processConfig),
        stdioOf(request));
    return request.reply();
  });
  add(XPCRoute::containerStartProcess, [](ContainerService& service, const XPCMessage& request) {
    // With no process identifier both arguments are the container id, which starts the init
    // process after a bootstrap.
    service.startProcess(requiredString(request, XPCKeys::id), processOf(request));
    return request.reply();
  });
  add(XPCRoute::containerWait, [](ContainerService& service, const XPCMessage& request) {
    // The call blocks until the process has exited, so this handler may run for as long as the
    // process does, and the reply is built afterwards.
    const auto status = service.wait(requiredString(request, XPCKeys::id), processOf(request));
    auto reply = request.reply();
    reply.set(XPCKeys::exitCode, static_cast<std::int64_t>(status.exitCode));
    reply.set(XPCKeys::exitedAt, JSONCoding::Date::fromSystemTime(status.exitedAt));
    return reply;
  });
  add(XPCRoute::containerKill, [](ContainerService& service, const XPCMessage& request) {
    service.kill(requiredString(request, XPCKeys::id), processOf(request), signalOf(request));
    return request.reply();
  });
  add(XPCRoute::containerResize, [](ContainerService& service, const XPCMessage& request) {
    // Both counts are checked before the service is called, so a bad height does not leave a new
    // width applied.
    service.resize(requiredString(request, XPCKeys::id), processOf(request),
                   VantrelOS::Terminal::Size(terminalCount(request, XPCKeys::width),
                                             terminalCount(request, XPCKeys::height)));
    return request.reply();
  });
  add(XPCRoute::containerStop, [](ContainerService& service, const XPCMessage& request) {
    service.stop(requiredString(request, XPCKeys::id),
                 optionalJSON<ContainerResource::ContainerStopOptions>(request, XPCKeys::stopOptions)
                     .value_or(ContainerResource::ContainerStopOptions::default_));
    return request.reply();
  });
  add(XPCRoute::containerDelete, [](ContainerService& service, const XPCMessage& request) {
    // Without force a running container is refused with invalidState; with it the container is
    // stopped first.
    service.delete_(requiredString(request, XPCKeys::id), request.boolean(XPCKeys::forceDelete));
    return request.reply();
  });
  add(XPCRoute::containerState, [](ContainerService& service, const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::snapshot,
                                service.state(requiredString(request, XPCKeys::id)));
    return reply;
  });
  add(XPCRoute::containerEvent, [](ContainerService& service, const XPCMessage& request) {
    // The counterpart of containerWait: here the exit code and time come in with the request,
    // under the same keys that the wait reply uses.
    service.processExited(requiredString(request, XPCKeys::id), processOf(request),
                          Vantrel::ExitStatus(static_cast<std::int32_t>(request.int64(XPCKeys::exitCode)),
                                              request.date(XPCKeys::exitedAt).systemTime()));
    return request.reply();
  });
  add(XPCRoute::containerLogs, [](ContainerService& service, const XPCMessage& request) {
    auto logs = service.logs(requiredString(request, XPCKeys::id));
    auto reply = request.reply();
    // The position tells the two handles apart: the output log is first, the boot log second.
    reply.set(XPCKeys::logs, std::vector<VantrelOS::FileHandle>{logs[0], logs[1]});
    return reply;
  });
  add(XPCRoute::containerStats, [](ContainerService& service, const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::statistics,
                                service.stats(requiredString(request, XPCKeys::id)));
    return reply;
  });
  add(XPCRoute::containerDiskUsage, [](ContainerService& service, const XPCMessage& request) {
    auto reply = request.reply();
    // The size goes into the reply as a plain number of bytes, not as JSON like the snapshot and
    // the statistics.
    reply.set(XPCKeys::containerSize, service.diskUsage(requiredString(request, XPCKeys::id)));
    return reply;
  });
  add(XPCRoute::containerCopyIn, [](ContainerService& service, const XPCMessage& request) {
    service.copyIn(requiredString(request, XPCKeys::id), requiredString(request, XPCKeys::sourcePath),
                   requiredString(request, XPCKeys::destinationPath),
                   static_cast<std::uint32_t>(request.uint64(XPCKeys::fileMode)),
                   request.boolean(XPCKeys::createParents));
    return request.reply();
  });
  add(XPCRoute::containerCopyOut, [](ContainerService& service, const XPCMessage& request) {
    service.copyOut(requiredString(request, XPCKeys::id), requiredString(request, XPCKeys::sourcePath),
                    requiredString(request, XPCKeys::destinationPath),
                    request.boolean(XPCKeys::createParents));
    return request.reply();
  });
  add(XPCRoute::containerExport, [](ContainerService& service, const XPCMessage& request) {
    // The archive is written to the path the request names, so the reply carries no data.
    service.export_(requiredString(request, XPCKeys::id), requiredString(request, XPCKeys::archive));
    return request.reply();
  });
  add(XPCRoute::containerDial, [](ContainerService& service, const XPCMessage& request) {
    // The port arrives as 64 bits and the service takes 32. The check comes before the cast, which
    // would turn 4294967296 into port 0 and dial the wrong one.
    const auto port = request.uint64(XPCKeys::port);
    if (port > std::numeric_limits<std::uint32_t>::max())
      throw VantrelError(Code::invalidArgument, "port " + std::to_string(port) + " is out of range");
    auto reply = request.reply();
    reply.set(XPCKeys::fd,
              service.dial(requiredString(request, XPCKeys::id), static_cast<std::uint32_t>(port)));
    return reply;
  });
  return routes;
}

}  // namespace apiserver
