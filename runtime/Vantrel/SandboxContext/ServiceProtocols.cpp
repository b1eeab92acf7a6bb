/*
 * Connects the service classes to the Router at three levels. registerMethods adds one route per
 * method; a route decodes the request bytes, calls the service's streaming operation and encodes
 * what it writes. ServiceProtocol implements the streaming operations by reading one request and
 * passing it to its overload for a single request, and SimpleServiceProtocol implements those by
 * calling an overload on bare messages. A failure is either returned as an RPCError in the variant
 * or thrown, and both end as the status of the call. The adapters keep no state of their own; the
 * routes share ownership of the service.
 */
#include "Vantrel/SandboxContext/ServiceProtocols.h"

#include <climits>
#include <string>
#include <utility>

namespace Vantrel::SandboxContext {

namespace {

// Turns the bytes of one request message into a protobuf object. Its exception leaves through
// RequestSequence::next() and, unless the operation catches it, ends the call with
// INVALID_ARGUMENT.
template <class Message>
Message decodeMessage(std::string_view bytes) {
  // ParseFromArray takes its length as an int, so the size is tested before the cast:
  // 2,147,483,648 bytes is one more than an int can hold. Zero bytes are no error in themselves;
  // they parse to a message with default fields if it has no required ones.
  Message message;
  // The runtime's standard parse: nesting bounded, unknown fields kept.
  if (bytes.size() > INT_MAX || !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw RPCError(StatusCode::invalidArgument,
                   "Can't deserialize to message of type " + Message::descriptor()->full_name() + ".");
  return message;
}

// The counterpart for responses, called by EncodingWriter before anything of this message is sent.
// When it throws, earlier messages of the stream have already gone out and the call ends with
// INVALID_ARGUMENT.
template <class Message>
std::string encodeMessage(const Message& message) {
  std::string bytes;
  // SerializeToString reports failure only by its result, for example for a message beyond
  // protobuf's 2 GB limit. Without the test, unusable bytes could go out as a response.
  if (!message.SerializeToString(&bytes))
    throw RPCError(StatusCode::invalidArgument,
                   "Can't serialize message of type " + Message::descriptor()->full_name() + ".");
  return bytes;
}

// A pointer to a member function of the streaming level. Both message types are deduced from it in
// route, so a registration names neither.
template <class Request, class Response>
using StreamingOperation = ServerStreamingResponse<Response> (StreamingServiceProtocol::*)(
    ServerStreamingRequest<Request>&, ServerContext&);

// Adds one method to the router. The member function fixes the request and response types, and
// these pick the decoder and encoder. The method name comes separately from the descriptor, so
// each call must pair the two correctly.
template <class Request, class Response>
void route(Router& router, const MethodDescriptor& method,
           const std::shared_ptr<StreamingServiceProtocol>& service,
           StreamingOperation<Request, Response> operation) {
  // The template arguments are spelled out because they cannot be deduced for std::function
  // parameters from function templates and a lambda.
  router.add<Request, Response>(
      method, decodeMessage<Request>, encodeMessage<Response>,
      [service, operation](ServerStreamingRequest<Request>& request, ServerContext& context) {
        // Calling a virtual function through a member pointer still reaches the override of the
        // derived class, so the service object's own implementation runs. The captured shared_ptr
        // keeps that object alive as long as the route exists.
        return ((*service).*operation)(request, context);
      });
}

// Reads the client's whole stream, so the operation starts only once the client has ended it.
template <class Message>
ServerRequest<Message> collectSingle(ServerStreamingRequest<Message>& request) {
  // Blocks until the first message or the end of the stream. next() also decodes, so malformed
  // bytes leave here as INVALID_ARGUMENT.
  auto first = request.messages.next();
  // Only a stream without any message ends here; a message of zero bytes still counts as one.
  if (!first) throw RPCError(StatusCode::internalError, "Empty stream.");
  // This second read is what waits for the client to end its stream. If it yields another message,
  // the call fails with INTERNAL before the operation has run; a second message that cannot be
  // decoded fails as INVALID_ARGUMENT instead.
  if (request.messages.next()) throw RPCError(StatusCode::internalError, "Too many messages.");
  // The metadata is copied because the caller keeps its request, while the message belongs to this
  // function and is moved.
  return {request.metadata, std::move(*first)};
}

// Presents a single response as a stream of one message. The operation has already finished when
// this is called; only the sending is put off until the router runs the producer.
template <class Message>
ServerStreamingResponse<Message> streamingFromSingle(ServerResponse<Message> response) {
  // Returned, not thrown: the router looks for an RPCError in the variant and raises it itself,
  // before it hands on any metadata.
  if (auto* failure = std::get_if<RPCError>(&response)) return std::move(*failure);
  auto accepted = std::get<AcceptedResponse<Message>>(std::move(response));
  // Copied out first, since accepted is moved into the lambda below and the router needs the
  // initial metadata before it calls the producer.
  Metadata initialMetadata = accepted.initialMetadata;
  return AcceptedStream<Message>{std::move(initialMetadata),
                                 [accepted = std::move(accepted)](ResponseWriter<Message>& writer) {
                                   // Throws when the message cannot be encoded or the call has
                                   // ended, and then the trailing metadata is not set.
                                   writer.write(accepted.message);
                                   return accepted.trailingMetadata;
                                 }};
}

// Lifts a bare response to the level with metadata, leaving both sets empty. It covers success
// only: a bare operation fails by throwing, and then this function is not reached because its
// argument was not produced.
template <class Message>
ServerResponse<Message> acceptedSingle(Message message) {
  return AcceptedResponse<Message>{{}, std::move(message), {}};
}

}  // namespace

// Call this before the server starts, because the router reads its routes without a lock while it
// serves. Registering a second service on the same router replaces the handlers of the first, as
// the paths are the same.
void StreamingServiceProtocol::registerMethods(Router& router) {
  // Needs a service that a shared_ptr already owns; otherwise shared_from_this throws
  // std::bad_weak_ptr, so this cannot run from the service's constructor. Each route keeps a copy
  // of this pointer.
  const auto self = shared_from_this();
  route(router, Method::Mount::descriptor, self, &StreamingServiceProtocol::mount);
  route(router, Method::Umount::descriptor, self, &StreamingServiceProtocol::umount);
  route(router, Method::Setenv::descriptor, self, &StreamingServiceProtocol::setenv);
  route(router, Method::Getenv::descriptor, self, &StreamingServiceProtocol::getenv);
  route(router, Method::Mkdir::descriptor, self, &StreamingServiceProtocol::mkdir);
  route(router, Method::Sysctl::descriptor, self, &StreamingServiceProtocol::sysctl);
  route(router, Method::SetTime::descriptor, self, &StreamingServiceProtocol::setTime);
  route(router, Method::SetupEmulator::descriptor, self, &StreamingServiceProtocol::setupEmulator);
  route(router, Method::WriteFile::descriptor, self, &StreamingServiceProtocol::writeFile);
  // Registered like the unary methods, since at this level every operation takes a stream of
  // requests and returns a stream of responses.
  route(router, Method::Copy::descriptor, self, &StreamingServiceProtocol::copy);
  route(router, Method::Stat::descriptor, self, &StreamingServiceProtocol::stat);
  route(router, Method::FilesystemOperation::descriptor, self,
        &StreamingServiceProtocol::filesystemOperation);
  route(router, Method::CreateProcess::descriptor, self, &StreamingServiceProtocol::createProcess);
  route(router, Method::DeleteProcess::descriptor, self, &StreamingServiceProtocol::deleteProcess);
  route(router, Method::StartProcess::descriptor, self, &StreamingServiceProtocol::startProcess);
  route(router, Method::KillProcess::descriptor, self, &StreamingServiceProtocol::killProcess);
  route(router, Method::WaitProcess::descriptor, self, &StreamingServiceProtocol::waitProcess);
  route(router, Method::ResizeProcess::descriptor, self, &StreamingServiceProtocol::resizeProcess);
  route(router, Method::CloseProcessStdin::descriptor, self, &StreamingServiceProtocol::closeProcessStdin);
  route(router, Method::ContainerStatistics::descriptor, self,
        &StreamingServiceProtocol::containerStatistics);
  route(router, Method::ProxyVsock::descriptor, self, &StreamingServiceProtocol::proxyVsock);
  route(router, Method::StopVsockProxy::descriptor, self, &StreamingServiceProtocol::stopVsockProxy);
  route(router, Method::IpLinkSet::descriptor, self, &StreamingServiceProtocol::ipLinkSet);
  route(router, Method::IpAddrAdd::descriptor, self, &StreamingServiceProtocol::ipAddrAdd);
  route(router, Method::IpRouteAddLink::descriptor, self, &StreamingServiceProtocol::ipRouteAddLink);
  route(router, Method::IpRouteAddDefault::descriptor, self, &StreamingServiceProtocol::ipRouteAddDefault);
  route(router, Method::ConfigureDns::descriptor, self, &StreamingServiceProtocol::configureDns);
  route(router, Method::ConfigureHosts::descriptor, self, &StreamingServiceProtocol::configureHosts);
  route(router, Method::Sync::descriptor, self, &StreamingServiceProtocol::sync);
  route(router, Method::Kill::descriptor, self, &StreamingServiceProtocol::kill);
}

// Adapts the streaming form of an operation to its single-request form. The unary methods of
// ServiceProtocol share this body: read the one request, run the operation, wrap its one response.
ServerStreamingResponse<proto::MountResponse> ServiceProtocol::mount(
    ServerStreamingRequest<proto::MountRequest>& request, ServerContext& context) {
  // The argument is a ServerRequest, so overload resolution picks the single-request mount and not
  // this function again. collectSingle finishes or throws before the operation starts.
  return streamingFromSingle(mount(collectSingle(request), context));
}

ServerStreamingResponse<proto::UmountResponse> ServiceProtocol::umount(
    ServerStreamingRequest<proto::UmountRequest>& request, ServerContext& context) {
  return streamingFromSingle(umount(collectSingle(request), context));
}

ServerStreamingResponse<proto::SetenvResponse> ServiceProtocol::setenv(
    ServerStreamingRequest<proto::SetenvRequest>& request, ServerContext& context) {
  return streamingFromSingle(setenv(collectSingle(request), context));
}

ServerStreamingResponse<proto::GetenvResponse> ServiceProtocol::getenv(
    ServerStreamingRequest<proto::GetenvRequest>& request, ServerContext& context) {
  // Class scope is searched before the global one, so this is the member getenv and not the C
  // library's function, which code in these classes has to call as ::getenv. The same holds for
  // names such as mount, mkdir, stat and kill.
  return streamingFromSingle(getenv(collectSingle(request), context));
}

ServerStreamingResponse<proto::MkdirResponse> ServiceProtocol::mkdir(
    ServerStreamingRequest<proto::MkdirRequest>& request, ServerContext& context) {
  return streamingFromSingle(mkdir(collectSingle(request), context));
}

ServerStreamingResponse<proto::SysctlResponse> ServiceProtocol::sysctl(
    ServerStreamingRequest<proto::SysctlRequest>& request, ServerContext& context) {
  return streamingFromSingle(sysctl(collectSingle(request), context));
}

ServerStreamingResponse<proto::SetTimeResponse> ServiceProtocol::setTime(
    ServerStreamingRequest<proto::SetTimeRequest>& request, ServerContext& context) {
  return streamingFromSingle(setTime(collectSingle(request), context));
}

ServerStreamingResponse<proto::SetupEmulatorResponse> ServiceProtocol::setupEmulator(
    ServerStreamingRequest<proto::SetupEmulatorRequest>& request, ServerContext& context) {
  return streamingFromSingle(setupEmulator(collectSingle(request), context));
}

ServerStreamingResponse<proto::WriteFileResponse> ServiceProtocol::writeFile(
    ServerStreamingRequest<proto::WriteFileRequest>& request, ServerContext& context) {
  return streamingFromSingle(writeFile(collectSingle(request), context));
}

// Differs from the unary adapters: the single-request overload already returns a stream, so its
// result goes to the router unwrapped.
ServerStreamingResponse<proto::CopyResponse> ServiceProtocol::copy(
    ServerStreamingRequest<proto::CopyRequest>& request, ServerContext& context) {
  // The ServerRequest made here is a temporary that is gone once this returns, before the router
  // runs the producer. An implementation of the overload must therefore keep copies in its
  // producer, not references into the request.
  return copy(collectSingle(request), context);
}

ServerStreamingResponse<proto::StatResponse> ServiceProtocol::stat(
    ServerStreamingRequest<proto::StatRequest>& request, ServerContext& context) {
  return streamingFromSingle(stat(collectSingle(request), context));
}

ServerStreamingResponse<proto::FilesystemOperationResponse> ServiceProtocol::filesystemOperation(
    ServerStreamingRequest<proto::FilesystemOperationRequest>& request, ServerContext& context) {
  return streamingFromSingle(filesystemOperation(collectSingle(request), context));
}

ServerStreamingResponse<proto::CreateProcessResponse> ServiceProtocol::createProcess(
    ServerStreamingRequest<proto::CreateProcessRequest>& request, ServerContext& context) {
  return streamingFromSingle(createProcess(collectSingle(request), context));
}

ServerStreamingResponse<proto::DeleteProcessResponse> ServiceProtocol::deleteProcess(
    ServerStreamingRequest<proto::DeleteProcessRequest>& request, ServerContext& context) {
  return streamingFromSingle(deleteProcess(collectSingle(request), context));
}

ServerStreamingResponse<proto::StartProcessResponse> ServiceProtocol::startProcess(
    ServerStreamingRequest<proto::StartProcessRequest>& request, ServerContext& context) {
  return streamingFromSingle(startProcess(collectSingle(request), context));
}

ServerStreamingResponse<proto::KillProcessResponse> ServiceProtocol::killProcess(
    ServerStreamingRequest<proto::KillProcessRequest>& request, ServerContext& context) {
  return streamingFromSingle(killProcess(collectSingle(request), context));
}

ServerStreamingResponse<proto::WaitProcessResponse> ServiceProtocol::waitProcess(
    ServerStreamingRequest<proto::WaitProcessRequest>& request, ServerContext& context) {
  // The operation runs to its end inside this statement, on the call's own thread. The response is
  // sent only afterwards, and an operation that blocks holds that thread for as long.
  return streamingFromSingle(waitProcess(collectSingle(request), context));
}

ServerStreamingResponse<proto::ResizeProcessResponse> ServiceProtocol::resizeProcess(
    ServerStreamingRequest<proto::ResizeProcessRequest>& request, ServerContext& context) {
  return streamingFromSingle(resizeProcess(collectSingle(request), context));
}

ServerStreamingResponse<proto::CloseProcessStdinResponse> ServiceProtocol::closeProcessStdin(
    ServerStreamingRequest<proto::CloseProcessStdinRequest>& request, ServerContext& context) {
  return streamingFromSingle(closeProcessStdin(collectSingle(request), context));
}

ServerStreamingResponse<proto::ContainerStatisticsResponse> ServiceProtocol::containerStatistics(
    ServerStreamingRequest<proto::ContainerStatisticsRequest>& request, ServerContext& context) {
  return streamingFromSingle(containerStatistics(collectSingle(request), context));
}

ServerStreamingResponse<proto::ProxyVsockResponse> ServiceProtocol::proxyVsock(
    ServerStreamingRequest<proto::ProxyVsockRequest>& request, ServerContext& context) {
  return streamingFromSingle(proxyVsock(collectSingle(request), context));
}

ServerStreamingResponse<proto::StopVsockProxyResponse> ServiceProtocol::stopVsockProxy(
    ServerStreamingRequest<proto::StopVsockProxyRequest>& request, ServerContext& context) {
  return streamingFromSingle(stopVsockProxy(collectSingle(request), context));
}

ServerStreamingResponse<proto::IpLinkSetResponse> ServiceProtocol::ipLinkSet(
    ServerStreamingRequest<proto::IpLinkSetRequest>& request, ServerContext& context) {
  return streamingFromSingle(ipLinkSet(collectSingle(request), context));
}

ServerStreamingResponse<proto::IpAddrAddResponse> ServiceProtocol::ipAddrAdd(
    ServerStreamingRequest<proto::IpAddrAddRequest>& request, ServerContext& context) {
  return streamingFromSingle(ipAddrAdd(collectSingle(request), context));
}

ServerStreamingResponse<proto::IpRouteAddLinkResponse> ServiceProtocol::ipRouteAddLink(
    ServerStreamingRequest<proto::IpRouteAddLinkRequest>& request, ServerContext& context) {
  return streamingFromSingle(ipRouteAddLink(collectSingle(request), context));
}

ServerStreamingResponse<proto::IpRouteAddDefaultResponse> ServiceProtocol::ipRouteAddDefault(
    ServerStreamingRequest<proto::IpRouteAddDefaultRequest>& request, ServerContext& context) {
  return streamingFromSingle(ipRouteAddDefault(collectSingle(request), context));
}

ServerStreamingResponse<proto::ConfigureDnsResponse> ServiceProtocol::configureDns(
    ServerStreamingRequest<proto::ConfigureDnsRequest>& request, ServerContext& context) {
  return streamingFromSingle(configureDns(collectSingle(request), context));
}

ServerStreamingResponse<proto::ConfigureHostsResponse> ServiceProtocol::configureHosts(
    ServerStreamingRequest<proto::ConfigureHostsRequest>& request, ServerContext& context) {
  return streamingFromSingle(configureHosts(collectSingle(request), context));
}

ServerStreamingResponse<proto::SyncResponse> ServiceProtocol::sync(
    ServerStreamingRequest<proto::SyncRequest>& request, ServerContext& context) {
  return streamingFromSingle(sync(collectSingle(request), context));
}

ServerStreamingResponse<proto::KillResponse> ServiceProtocol::kill(
    ServerStreamingRequest<proto::KillRequest>& request, ServerContext& context) {
  return streamingFromSingle(kill(collectSingle(request), context));
}

// Adapts the single-request form to the bare one, where an operation takes a message and the
// context and returns a message. The unary methods of SimpleServiceProtocol share this body.
ServerResponse<proto::MountResponse> SimpleServiceProtocol::mount(
    const ServerRequest<proto::MountRequest>& request, ServerContext& context) {
  // The protobuf type of request.message selects the bare overload. The request's metadata is not
  // passed on; at the bare level it can still be read from the context.
  return acceptedSingle(mount(request.message, context));
}

ServerResponse<proto::UmountResponse> SimpleServiceProtocol::umount(
    const ServerRequest<proto::UmountRequest>& request, ServerContext& context) {
  return acceptedSingle(umount(request.message, context));
}

ServerResponse<proto::SetenvResponse> SimpleServiceProtocol::setenv(
    const ServerRequest<proto::SetenvRequest>& request, ServerContext& context) {
  return acceptedSingle(setenv(request.message, context));
}

ServerResponse<proto::GetenvResponse> SimpleServiceProtocol::getenv(
    const ServerRequest<proto::GetenvRequest>& request, ServerContext& context) {
  return acceptedSingle(getenv(request.message, context));
}

ServerResponse<proto::MkdirResponse> SimpleServiceProtocol::mkdir(
    const ServerRequest<proto::MkdirRequest>& request, ServerContext& context) {
  return acceptedSingle(mkdir(request.message, context));
}

ServerResponse<proto::SysctlResponse> SimpleServiceProtocol::sysctl(
    const ServerRequest<proto::SysctlRequest>& request, ServerContext& context) {
  return acceptedSingle(sysctl(request.message, context));
}

ServerResponse<proto::SetTimeResponse> SimpleServiceProtocol::setTime(
    const ServerRequest<proto::SetTimeRequest>& request, ServerContext& context) {
  return acceptedSingle(setTime(request.message, context));
}

ServerResponse<proto::SetupEmulatorResponse> SimpleServiceProtocol::setupEmulator(
    const ServerRequest<proto::SetupEmulatorRequest>& request, ServerContext& context) {
  return acceptedSingle(setupEmulator(request.message, context));
}

ServerResponse<proto::WriteFileResponse> SimpleServiceProtocol::writeFile(
    const ServerRequest<proto::WriteFileRequest>& request, ServerContext& context) {
  return acceptedSingle(writeFile(request.message, context));
}

ServerResponse<proto::StatResponse> SimpleServiceProtocol::stat(
    const ServerRequest<proto::StatRequest>& request, ServerContext& context) {
  return acceptedSingle(stat(request.message, context));
}

ServerResponse<proto::FilesystemOperationResponse> SimpleServiceProtocol::filesystemOperation(
    const ServerRequest<proto::FilesystemOperationRequest>& request, ServerContext& context) {
  return acceptedSingle(filesystemOperation(request.message, context));
}

ServerResponse<proto::CreateProcessResponse> SimpleServiceProtocol::createProcess(
    const ServerRequest<proto::CreateProcessRequest>& request, ServerContext& context) {
  return acceptedSingle(createProcess(request.message, context));
}

ServerResponse<proto::DeleteProcessResponse> SimpleServiceProtocol::deleteProcess(
    const ServerRequest<proto::DeleteProcessRequest>& request, ServerContext& context) {
  return acceptedSingle(deleteProcess(request.message, context));
}

ServerResponse<proto::StartProcessResponse> SimpleServiceProtocol::startProcess(
    const ServerRequest<proto::StartProcessRequest>& request, ServerContext& context) {
  // An RPCError thrown by the bare operation passes through all the adapters up to
  // CallReactor::run and keeps its code, so a NOT_FOUND thrown there reaches the client as
  // NOT_FOUND. Another std::exception becomes UNKNOWN with its what() text.
  return acceptedSingle(startProcess(request.message, context));
}

ServerResponse<proto::KillProcessResponse> SimpleServiceProtocol::killProcess(
    const ServerRequest<proto::KillProcessRequest>& request, ServerContext& context) {
  return acceptedSingle(killProcess(request.message, context));
}

ServerResponse<proto::WaitProcessResponse> SimpleServiceProtocol::waitProcess(
    const ServerRequest<proto::WaitProcessRequest>& request, ServerContext& context) {
  return acceptedSingle(waitProcess(request.message, context));
}

ServerResponse<proto::ResizeProcessResponse> SimpleServiceProtocol::resizeProcess(
    const ServerRequest<proto::ResizeProcessRequest>& request, ServerContext& context) {
  return acceptedSingle(resizeProcess(request.message, context));
}

ServerResponse<proto::CloseProcessStdinResponse> SimpleServiceProtocol::closeProcessStdin(
    const ServerRequest<proto::CloseProcessStdinRequest>& request, ServerContext& context) {
  return acceptedSingle(closeProcessStdin(request.message, context));
}

ServerResponse<proto::ContainerStatisticsResponse> SimpleServiceProtocol::containerStatistics(
    const ServerRequest<proto::ContainerStatisticsRequest>& request, ServerContext& context) {
  return acceptedSingle(containerStatistics(request.message, context));
}

ServerResponse<proto::ProxyVsockResponse> SimpleServiceProtocol::proxyVsock(
    const ServerRequest<proto::ProxyVsockRequest>& request, ServerContext& context) {
  return acceptedSingle(proxyVsock(request.message, context));
}

ServerResponse<proto::StopVsockProxyResponse> SimpleServiceProtocol::stopVsockProxy(
    const ServerRequest<proto::StopVsockProxyRequest>& request, ServerContext& context) {
  return acceptedSingle(stopVsockProxy(request.message, context));
}

ServerResponse<proto::IpLinkSetResponse> SimpleServiceProtocol::ipLinkSet(
    const ServerRequest<proto::IpLinkSetRequest>& request, ServerContext& context) {
  return acceptedSingle(ipLinkSet(request.message, context));
}

ServerResponse<proto::IpAddrAddResponse> SimpleServiceProtocol::ipAddrAdd(
    const ServerRequest<proto::IpAddrAddRequest>& request, ServerContext& context) {
  return acceptedSingle(ipAddrAdd(request.message, context));
}

ServerResponse<proto::IpRouteAddLinkResponse> SimpleServiceProtocol::ipRouteAddLink(
    const ServerRequest<proto::IpRouteAddLinkRequest>& request, ServerContext& context) {
  return acceptedSingle(ipRouteAddLink(request.message, context));
}

ServerResponse<proto::IpRouteAddDefaultResponse> SimpleServiceProtocol::ipRouteAddDefault(
    const ServerRequest<proto::IpRouteAddDefaultRequest>& request, ServerContext& context) {
  return acceptedSingle(ipRouteAddDefault(request.message, context));
}

ServerResponse<proto::ConfigureDnsResponse> SimpleServiceProtocol::configureDns(
    const ServerRequest<proto::ConfigureDnsRequest>& request, ServerContext& context) {
  return acceptedSingle(configureDns(request.message, context));
}

ServerResponse<proto::ConfigureHostsResponse> SimpleServiceProtocol::configureHosts(
    const ServerRequest<proto::ConfigureHostsRequest>& request, ServerContext& context) {
  return acceptedSingle(configureHosts(request.message, context));
}

ServerResponse<proto::SyncResponse> SimpleServiceProtocol::sync(
    const ServerRequest<proto::SyncRequest>& request, ServerContext& context) {
  return acceptedSingle(sync(request.message, context));
}

ServerResponse<proto::KillResponse> SimpleServiceProtocol::kill(
    const ServerRequest<proto::KillRequest>& request, ServerContext& context) {
  return acceptedSingle(kill(request.message, context));
}

// The bare overload of copy takes a writer instead of returning a message, so it may write any
// number of responses, including none. It is not called here but in the producer, so its failures
// do not appear in the returned variant.
ServerStreamingResponse<proto::CopyResponse> SimpleServiceProtocol::copy(
    const ServerRequest<proto::CopyRequest>& request, ServerContext& context) {
  // The producer runs after this returns, so it keeps what it needs.
  auto self = std::static_pointer_cast<SimpleServiceProtocol>(shared_from_this());
  // The message is copied because the request is gone by the time the producer runs. A pointer is
  // enough for the context: it belongs to the framework's call, which CallReactor finishes only
  // after the producer has returned or thrown.
  return AcceptedStream<proto::CopyResponse>{
      {},
      [self = std::move(self), message = request.message,
       context = &context](ResponseWriter<proto::CopyResponse>& writer) {
        // An RPCError from here becomes the call's status after the messages already written;
        // those are not taken back.
        self->copy(message, writer, *context);
        return Metadata{};
      }};
}

}  // namespace Vantrel::SandboxContext
