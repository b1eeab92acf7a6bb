/*
 * Carries typed requests to the sandbox service over gRPC and brings back replies or failures.
 * Each unary call has two forms: the `Client` form runs the stub through `callUnary` and passes
 * the outcome to a handler, and the `ClientProtocol` form wraps it with a handler that returns the
 * message or throws. `copy` is the streaming exception, where the handler pulls responses while
 * the call is open. All calls block the calling thread, and a stop token or a timeout in the
 * options can end them early.
 */
#include "Vantrel/SandboxContext/Client.h"

#include <grpcpp/client_context.h>

#include "Vantrel/SandboxContext/GRPCClient.h"

namespace Vantrel::SandboxContext {

namespace {

// The code is carried over by number, so `StatusCode` must use gRPC's values. `NOT_FOUND`, for
// example, has to arrive as `notFound` for `Revovid::stat` to recognise it. It is called only for
// a status that is not OK.
RPCError toRPCError(const grpc::Status& status) {
  return RPCError(static_cast<StatusCode>(status.error_code()), status.error_message());
}

// Has to run before the stub is called, as gRPC reads metadata and deadline when the call starts.
// A key that occurs twice in the metadata is sent twice.
void prepare(grpc::ClientContext& context, const Metadata& metadata, const CallOptions& options) {
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  // gRPC takes a point in time, not a duration: a timeout of 5 seconds set at 12:00:00 ends the
  // call at 12:00:05. The clock starts here, after `beginCall`, so time spent there is not
  // counted. With no timeout the call can wait without limit.
  if (options.timeout)
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*options.timeout));
}

// May be used only once the server's initial metadata has arrived, which holds after a blocking
// unary call has returned.
Metadata initialMetadata(const grpc::ClientContext& context) {
  Metadata metadata;
  // Keys and values are views into memory owned by the context and need not end in a zero byte.
  // They are copied by length, so the result can outlive the context. Repeated keys stay separate
  // entries.
  for (const auto& [key, value] : context.GetServerInitialMetadata())
    metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  return metadata;
}

// The type of a blocking stub method. Passing `&Stub::Mount` lets the compiler deduce both message
// types, so a request cannot be paired with the wrong method.
template <class Request, class Response>
using StubCall = grpc::Status (proto::SandboxContext::Stub::*)(grpc::ClientContext*, const Request&,
                                                               Response*);

// The path of every unary call: open the call, prepare the context, run the stub, store the
// outcome, close the call, then run the handler. A failed RPC is not thrown here; it is stored in
// `result`, and the handler decides what to do with it.
template <class Request, class Response>
void callUnary(GRPCClient& client, StubCall<Request, Response> method, const ClientRequest<Request>& request,
               const CallOptions& options, const UnaryHandler<Response>& onResponse) {
  // Declared outside the block below because it must outlive the context. The default message in
  // it is replaced on both branches.
  UnaryResponse<Response> response{{}, Response()};
  {
    // The inner block ends the call and destroys its context before the handler runs. A slow
    // handler therefore does not keep the call open, and a handler that starts another call does
    // not do so inside this one. `call` is declared first so that it is released last.
    auto call = client.beginCall();
    grpc::ClientContext context;
    prepare(context, request.metadata, options);
    // If a stop was requested already, the callback runs right here and the RPC starts out
    // cancelled. It must be declared after `context`: its destructor runs first and waits for a
    // callback in progress on another thread, so the callback cannot touch a destroyed context.
    const std::stop_callback cancel(options.stop, [&context] { context.TryCancel(); });
    // A separate message receives the reply, so that a failed call never shows a partly filled one
    // as its result.
    Response message;
    const grpc::Status status = (call.stub().*method)(&context, request.message, &message);
    // Taken for failed calls too, and before the block ends, because the context owns the data.
    response.metadata = initialMetadata(context);
    if (status.ok())
      response.result = std::move(message);
    else
      response.result = toRPCError(status);
  }
  // Runs once, on the calling thread. Whatever it throws passes straight to the caller, which is
  // how the message form reports failures.
  onResponse(response);
}

// Names the handler form of a method. A method such as `mount` is overloaded, and this parameter
// type is what picks the right overload from `&ClientProtocol::mount`.
template <class Request, class Response>
using UnaryCore = void (ClientProtocol::*)(const ClientRequest<Request>&, const CallOptions&,
                                           const UnaryHandler<Response>&);

// The message form: the default handler returns the message or throws the failure.
template <class Request, class Response>
Response callWithDefaultHandler(ClientProtocol& client, UnaryCore<Request, Response> core,
                                const Request& message, const Metadata& metadata,
                                const CallOptions& options) {
  // Filled from inside the handler. For a failed call `message()` throws before the assignment,
  // and the exception travels through the core to the caller.
  std::optional<Response> reply;
  (client.*core)(ClientRequest<Request>{message, metadata}, options,
                 [&](const UnaryResponse<Response>& response) { reply = response.message(); });
  // `callUnary` runs its handler before it returns, so this guards against another implementation
  // of the core that returns without doing so.
  if (!reply) throw RPCError(StatusCode::internalError, "the call ended without a response");
  // Moved, because returning `*reply` directly would copy the whole message.
  return std::move(*reply);
}

// Copy's responses as the handler pulls them.
class CopyStream final : public StreamingResponse<proto::CopyResponse> {
 public:
  // Only a reference to the reader is kept, so the reader must outlive the stream. `Client::copy`
  // ensures this by declaring the stream after it.
  explicit CopyStream(grpc::ClientReader<proto::CopyResponse>& reader) : reader_(reader) {}

  // Blocks until a response arrives or the stream ends. After two responses and a clean end, the
  // first two calls return messages and each later one returns nothing. A failed call throws once
  // at the end, and after that the stream also counts as ended.
  std::optional<proto::CopyResponse> next() override {
    if (finished_) return std::nullopt;
    proto::CopyResponse message;
    // A false result says only that no more messages will come. Whether the call succeeded is
    // known from `Finish` alone.
    if (reader_.Read(&message)) return message;
    // Set before `Finish`, which may be called only once. When the status below is thrown,
    // `abandon` then finds the stream ended and does not finish it again.
    finished_ = true;
    const grpc::Status status = reader_.Finish();
    if (!status.ok()) throw toRPCError(status);
    return std::nullopt;
  }

  // Ends a call whose handler stopped reading before the end.
  void abandon(grpc::ClientContext& context) {
    // The end was already seen by `next()`, so the call is complete and must not be cancelled or
    // finished again.
    if (finished_) return;
    finished_ = true;
    // The order matters. Cancelling first makes the reads below end soon; without it they would
    // wait for everything the server still has to send.
    context.TryCancel();
    // Responses that already arrived are read and thrown away until `Read` returns false, so that
    // the stream is at its end when `Finish` is called.
    for (proto::CopyResponse ignored; reader_.Read(&ignored);) {
    }
    // The status is ignored: after the cancel it would normally just report the cancellation, and
    // the handler's own outcome is what counts.
    reader_.Finish();
  }

 private:
  grpc::ClientReader<proto::CopyResponse>& reader_;
  // True once the end was seen or the call abandoned. From then on neither method touches the
  // reader.
  bool finished_ = false;
};

}  // namespace

// Unlike `callUnary`, the call stays open while the handler runs, since the handler pulls each
// response from it. The stream is valid only during the handler, so the handler must not keep a
// reference to it. The server's initial metadata is not passed on.
void Client::copy(const ClientRequest<proto::CopyRequest>& request, const CallOptions& options,
                  const StreamingHandler<proto::CopyResponse>& onResponse) {
  auto call = client->beginCall();
  grpc::ClientContext context;
  prepare(context, request.metadata, options);
  // Covers the handler's whole run. A stop request while `next()` waits makes its read fail, and
  // `next()` then throws the status of the cancelled call.
  const std::stop_callback cancel(options.stop, [&context] { context.TryCancel(); });
  // The declarations from `call` to `stream` are destroyed in reverse order, so the reader goes
  // before the context it uses.
  auto reader = call.stub().Copy(&context, request.message);
  CopyStream stream(*reader);
  // An exception can come from the handler itself or from `next()`. In the first case the call is
  // still running and has to be ended before the locals go away; in the second `abandon` returns
  // at once. `Revovid::copy` takes the first path when a response carries error text.
  try {
    onResponse(stream);
  } catch (...) {
    stream.abandon(context);
    throw;
  }
  // Does nothing if the handler read to the end. A handler that returned early has its call
  // cancelled here, and that is not reported as a failure.
  stream.abandon(context);
}

// Needs no default handler, because the responses go to the caller's handler one by one and a
// failed call already comes out of `next()` as an exception.
void ClientProtocol::copy(const proto::CopyRequest& message,
                          const StreamingHandler<proto::CopyResponse>& onResponse, const Metadata& metadata,
                          const CallOptions& options) {
  copy(ClientRequest<proto::CopyRequest>{message, metadata}, options, onResponse);
}

// The pattern of the unary calls below: the stub method fixes the message types, and `callUnary`
// delivers either the reply or the error to `onResponse`. Only the stub method and the types
// differ, so shared behaviour should be changed in `callUnary`.
void Client::mount(const ClientRequest<proto::MountRequest>& request, const CallOptions& options,
                   const UnaryHandler<proto::MountResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Mount, request, options, onResponse);
}

// The message types are written out because `mount` names more than one overload. With them given,
// `UnaryCore` selects the handler form; without them the compiler could not choose.
proto::MountResponse ClientProtocol::mount(const proto::MountRequest& message, const Metadata& metadata,
                                           const CallOptions& options) {
  return callWithDefaultHandler<proto::MountRequest, proto::MountResponse>(*this, &ClientProtocol::mount,
                                                                           message, metadata, options);
}

// A refused unmount reaches the handler as an error in the response, not as an exception from this
// method.
void Client::umount(const ClientRequest<proto::UmountRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::UmountResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Umount, request, options, onResponse);
}

// Returns only on success. `Revovid::umount` depends on this, as it does not look at the reply.
proto::UmountResponse ClientProtocol::umount(const proto::UmountRequest& message, const Metadata& metadata,
                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::UmountRequest, proto::UmountResponse>(*this, &ClientProtocol::umount,
                                                                             message, metadata, options);
}

void Client::setenv(const ClientRequest<proto::SetenvRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::SetenvResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Setenv, request, options, onResponse);
}

proto::SetenvResponse ClientProtocol::setenv(const proto::SetenvRequest& message, const Metadata& metadata,
                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::SetenvRequest, proto::SetenvResponse>(*this, &ClientProtocol::setenv,
                                                                             message, metadata, options);
}

void Client::getenv(const ClientRequest<proto::GetenvRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::GetenvResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Getenv, request, options, onResponse);
}

// The reply is returned by value, so `Revovid::getenv` can read the string from it within the same
// expression.
proto::GetenvResponse ClientProtocol::getenv(const proto::GetenvRequest& message, const Metadata& metadata,
                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::GetenvRequest, proto::GetenvResponse>(*this, &ClientProtocol::getenv,
                                                                             message, metadata, options);
}

void Client::mkdir(const ClientRequest<proto::MkdirRequest>& request, const CallOptions& options,
                   const UnaryHandler<proto::MkdirResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Mkdir, request, options, onResponse);
}

proto::MkdirResponse ClientProtocol::mkdir(const proto::MkdirRequest& message, const Metadata& metadata,
                                           const CallOptions& options) {
  return callWithDefaultHandler<proto::MkdirRequest, proto::MkdirResponse>(*this, &ClientProtocol::mkdir,
                                                                           message, metadata, options);
}

// All settings of one request share one reply and one status, so the status alone does not say
// which of them failed.
void Client::sysctl(const ClientRequest<proto::SysctlRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::SysctlResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Sysctl, request, options, onResponse);
}

proto::SysctlResponse ClientProtocol::sysctl(const proto::SysctlRequest& message, const Metadata& metadata,
                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::SysctlRequest, proto::SysctlResponse>(*this, &ClientProtocol::sysctl,
                                                                             message, metadata, options);
}

// The stop token given to `Revovid::setTime` arrives here in `options`, and `callUnary` turns a
// stop request into a cancelled call.
void Client::setTime(const ClientRequest<proto::SetTimeRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::SetTimeResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::SetTime, request, options, onResponse);
}

// `metadata` comes before `options`, so a caller that wants only options passes empty metadata, as
// `Revovid::setTime` does.
proto::SetTimeResponse ClientProtocol::setTime(const proto::SetTimeRequest& message, const Metadata& metadata,
                                               const CallOptions& options) {
  return callWithDefaultHandler<proto::SetTimeRequest, proto::SetTimeResponse>(
      *this, &ClientProtocol::setTime, message, metadata, options);
}

void Client::setupEmulator(const ClientRequest<proto::SetupEmulatorRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::SetupEmulatorResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::SetupEmulator, request, options, onResponse);
}

// Blocks until the server has answered, as `mount` does. That is what gives
// `Revovid::enableRosetta` its order: the mount has been answered before this request is sent.
proto::SetupEmulatorResponse ClientProtocol::setupEmulator(const proto::SetupEmulatorRequest& message,
                                                           const Metadata& metadata,
                                                           const CallOptions& options) {
  return callWithDefaultHandler<proto::SetupEmulatorRequest, proto::SetupEmulatorResponse>(
      *this, &ClientProtocol::setupEmulator, message, metadata, options);
}

// The file's bytes are part of this one message, so gRPC's limit on message size applies to the
// whole file.
void Client::writeFile(const ClientRequest<proto::WriteFileRequest>& request, const CallOptions& options,
                       const UnaryHandler<proto::WriteFileResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::WriteFile, request, options, onResponse);
}

proto::WriteFileResponse ClientProtocol::writeFile(const proto::WriteFileRequest& message,
                                                   const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::WriteFileRequest, proto::WriteFileResponse>(
      *this, &ClientProtocol::writeFile, message, metadata, options);
}

// An OK status means only that a reply came. `StatResponse` has an error text of its own, which is
// passed through unread here and checked in `Revovid::stat`.
void Client::stat(const ClientRequest<proto::StatRequest>& request, const CallOptions& options,
                  const UnaryHandler<proto::StatResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Stat, request, options, onResponse);
}

// `Revovid::stat` catches the `RPCError` that comes from here and tests its code, so another
// exception type would bypass its handling of missing paths.
proto::StatResponse ClientProtocol::stat(const proto::StatRequest& message, const Metadata& metadata,
                                         const CallOptions& options) {
  return callWithDefaultHandler<proto::StatRequest, proto::StatResponse>(*this, &ClientProtocol::stat,
                                                                         message, metadata, options);
}

void Client::filesystemOperation(const ClientRequest<proto::FilesystemOperationRequest>& request,
                                 const CallOptions& options,
                                 const UnaryHandler<proto::FilesystemOperationResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::FilesystemOperation, request, options, onResponse);
}

// Which operation is meant depends on the submessage set in `message`; it is forwarded without a
// check.
proto::FilesystemOperationResponse ClientProtocol::filesystemOperation(
    const proto::FilesystemOperationRequest& message, const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::FilesystemOperationRequest, proto::FilesystemOperationResponse>(
      *this, &ClientProtocol::filesystemOperation, message, metadata, options);
}

void Client::createProcess(const ClientRequest<proto::CreateProcessRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::CreateProcessResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::CreateProcess, request, options, onResponse);
}

// The reply is handed back whole; a failed call throws instead, so the caller never receives an
// empty message in its place.
proto::CreateProcessResponse ClientProtocol::createProcess(const proto::CreateProcessRequest& message,
                                                           const Metadata& metadata,
                                                           const CallOptions& options) {
  return callWithDefaultHandler<proto::CreateProcessRequest, proto::CreateProcessResponse>(
      *this, &ClientProtocol::createProcess, message, metadata, options);
}

void Client::deleteProcess(const ClientRequest<proto::DeleteProcessRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::DeleteProcessResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::DeleteProcess, request, options, onResponse);
}

proto::DeleteProcessResponse ClientProtocol::deleteProcess(const proto::DeleteProcessRequest& message,
                                                           const Metadata& metadata,
                                                           const CallOptions& options) {
  return callWithDefaultHandler<proto::DeleteProcessRequest, proto::DeleteProcessResponse>(
      *this, &ClientProtocol::deleteProcess, message, metadata, options);
}

void Client::startProcess(const ClientRequest<proto::StartProcessRequest>& request,
                          const CallOptions& options,
                          const UnaryHandler<proto::StartProcessResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::StartProcess, request, options, onResponse);
}

proto::StartProcessResponse ClientProtocol::startProcess(const proto::StartProcessRequest& message,
                                                         const Metadata& metadata,
                                                         const CallOptions& options) {
  return callWithDefaultHandler<proto::StartProcessRequest, proto::StartProcessResponse>(
      *this, &ClientProtocol::startProcess, message, metadata, options);
}

void Client::killProcess(const ClientRequest<proto::KillProcessRequest>& request, const CallOptions& options,
                         const UnaryHandler<proto::KillProcessResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::KillProcess, request, options, onResponse);
}

proto::KillProcessResponse ClientProtocol::killProcess(const proto::KillProcessRequest& message,
                                                       const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::KillProcessRequest, proto::KillProcessResponse>(
      *this, &ClientProtocol::killProcess, message, metadata, options);
}

// The thread is held until the server replies. A timeout in `options` bounds that wait, and when
// it runs out the handler gets a deadline error in place of a reply.
void Client::waitProcess(const ClientRequest<proto::WaitProcessRequest>& request, const CallOptions& options,
                         const UnaryHandler<proto::WaitProcessResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::WaitProcess, request, options, onResponse);
}

// A timeout or a stop surfaces here as an `RPCError`, so a caller that sets either must be ready
// to catch it.
proto::WaitProcessResponse ClientProtocol::waitProcess(const proto::WaitProcessRequest& message,
                                                       const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::WaitProcessRequest, proto::WaitProcessResponse>(
      *this, &ClientProtocol::waitProcess, message, metadata, options);
}

void Client::resizeProcess(const ClientRequest<proto::ResizeProcessRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::ResizeProcessResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::ResizeProcess, request, options, onResponse);
}

proto::ResizeProcessResponse ClientProtocol::resizeProcess(const proto::ResizeProcessRequest& message,
                                                           const Metadata& metadata,
                                                           const CallOptions& options) {
  return callWithDefaultHandler<proto::ResizeProcessRequest, proto::ResizeProcessResponse>(
      *this, &ClientProtocol::resizeProcess, message, metadata, options);
}

void Client::closeProcessStdin(const ClientRequest<proto::CloseProcessStdinRequest>& request,
                               const CallOptions& options,
                               const UnaryHandler<proto::CloseProcessStdinResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::CloseProcessStdin, request, options, onResponse);
}

proto::CloseProcessStdinResponse ClientProtocol::closeProcessStdin(
    const proto::CloseProcessStdinRequest& message, const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::CloseProcessStdinRequest, proto::CloseProcessStdinResponse>(
      *this, &ClientProtocol::closeProcessStdin, message, metadata, options);
}

void Client::containerStatistics(const ClientRequest<proto::ContainerStatisticsRequest>& request,
                                 const CallOptions& options,
                                 const UnaryHandler<proto::ContainerStatisticsResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::ContainerStatistics, request, options, onResponse);
}

// The result owns its records, so `Revovid::containerStatistics` can keep it in a local and loop
// over it after the call has closed.
proto::ContainerStatisticsResponse ClientProtocol::containerStatistics(
    const proto::ContainerStatisticsRequest& message, const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::ContainerStatisticsRequest, proto::ContainerStatisticsResponse>(
      *this, &ClientProtocol::containerStatistics, message, metadata, options);
}

// Unary as well: it ends with the server's reply and keeps no stream open for the relay.
void Client::proxyVsock(const ClientRequest<proto::ProxyVsockRequest>& request, const CallOptions& options,
                        const UnaryHandler<proto::ProxyVsockResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::ProxyVsock, request, options, onResponse);
}

proto::ProxyVsockResponse ClientProtocol::proxyVsock(const proto::ProxyVsockRequest& message,
                                                     const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::ProxyVsockRequest, proto::ProxyVsockResponse>(
      *this, &ClientProtocol::proxyVsock, message, metadata, options);
}

void Client::stopVsockProxy(const ClientRequest<proto::StopVsockProxyRequest>& request,
                            const CallOptions& options,
                            const UnaryHandler<proto::StopVsockProxyResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::StopVsockProxy, request, options, onResponse);
}

// The request names the relay by id, the value `Revovid::relaySocket` sent through `proxyVsock`.
proto::StopVsockProxyResponse ClientProtocol::stopVsockProxy(const proto::StopVsockProxyRequest& message,
                                                             const Metadata& metadata,
                                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::StopVsockProxyRequest, proto::StopVsockProxyResponse>(
      *this, &ClientProtocol::stopVsockProxy, message, metadata, options);
}

void Client::ipLinkSet(const ClientRequest<proto::IpLinkSetRequest>& request, const CallOptions& options,
                       const UnaryHandler<proto::IpLinkSetResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::IpLinkSet, request, options, onResponse);
}

// Serves both `Revovid::up` and `Revovid::down`; the flag in the message tells them apart.
proto::IpLinkSetResponse ClientProtocol::ipLinkSet(const proto::IpLinkSetRequest& message,
                                                   const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::IpLinkSetRequest, proto::IpLinkSetResponse>(
      *this, &ClientProtocol::ipLinkSet, message, metadata, options);
}

void Client::ipAddrAdd(const ClientRequest<proto::IpAddrAddRequest>& request, const CallOptions& options,
                       const UnaryHandler<proto::IpAddrAddResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::IpAddrAdd, request, options, onResponse);
}

proto::IpAddrAddResponse ClientProtocol::ipAddrAdd(const proto::IpAddrAddRequest& message,
                                                   const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::IpAddrAddRequest, proto::IpAddrAddResponse>(
      *this, &ClientProtocol::ipAddrAdd, message, metadata, options);
}

void Client::ipRouteAddLink(const ClientRequest<proto::IpRouteAddLinkRequest>& request,
                            const CallOptions& options,
                            const UnaryHandler<proto::IpRouteAddLinkResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::IpRouteAddLink, request, options, onResponse);
}

// Addresses are forwarded as text, with the prefix lengths already added by
// `Revovid::routeAddLink`.
proto::IpRouteAddLinkResponse ClientProtocol::ipRouteAddLink(const proto::IpRouteAddLinkRequest& message,
                                                             const Metadata& metadata,
                                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::IpRouteAddLinkRequest, proto::IpRouteAddLinkResponse>(
      *this, &ClientProtocol::ipRouteAddLink, message, metadata, options);
}

void Client::ipRouteAddDefault(const ClientRequest<proto::IpRouteAddDefaultRequest>& request,
                               const CallOptions& options,
                               const UnaryHandler<proto::IpRouteAddDefaultResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::IpRouteAddDefault, request, options, onResponse);
}

// A separate call from `ipRouteAddLink`, with its own status, so one can succeed when the other
// fails.
proto::IpRouteAddDefaultResponse ClientProtocol::ipRouteAddDefault(
    const proto::IpRouteAddDefaultRequest& message, const Metadata& metadata, const CallOptions& options) {
  return callWithDefaultHandler<proto::IpRouteAddDefaultRequest, proto::IpRouteAddDefaultResponse>(
      *this, &ClientProtocol::ipRouteAddDefault, message, metadata, options);
}

void Client::configureDns(const ClientRequest<proto::ConfigureDnsRequest>& request,
                          const CallOptions& options,
                          const UnaryHandler<proto::ConfigureDnsResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::ConfigureDns, request, options, onResponse);
}

// The message is not validated here. `Revovid::configureDNS` does that first, and code that calls
// this directly has to do the same for itself.
proto::ConfigureDnsResponse ClientProtocol::configureDns(const proto::ConfigureDnsRequest& message,
                                                         const Metadata& metadata,
                                                         const CallOptions& options) {
  return callWithDefaultHandler<proto::ConfigureDnsRequest, proto::ConfigureDnsResponse>(
      *this, &ClientProtocol::configureDns, message, metadata, options);
}

void Client::configureHosts(const ClientRequest<proto::ConfigureHostsRequest>& request,
                            const CallOptions& options,
                            const UnaryHandler<proto::ConfigureHostsResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::ConfigureHosts, request, options, onResponse);
}

proto::ConfigureHostsResponse ClientProtocol::configureHosts(const proto::ConfigureHostsRequest& message,
                                                             const Metadata& metadata,
                                                             const CallOptions& options) {
  return callWithDefaultHandler<proto::ConfigureHostsRequest, proto::ConfigureHostsResponse>(
      *this, &ClientProtocol::configureHosts, message, metadata, options);
}

// As with the other unary calls, cancelling ends the wait on this side; it does not by itself undo
// work the server has begun.
void Client::sync(const ClientRequest<proto::SyncRequest>& request, const CallOptions& options,
                  const UnaryHandler<proto::SyncResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Sync, request, options, onResponse);
}

proto::SyncResponse ClientProtocol::sync(const proto::SyncRequest& message, const Metadata& metadata,
                                         const CallOptions& options) {
  return callWithDefaultHandler<proto::SyncRequest, proto::SyncResponse>(*this, &ClientProtocol::sync,
                                                                         message, metadata, options);
}

void Client::kill(const ClientRequest<proto::KillRequest>& request, const CallOptions& options,
                  const UnaryHandler<proto::KillResponse>& onResponse) {
  callUnary(*client, &proto::SandboxContext::Stub::Kill, request, options, onResponse);
}

// A failure is thrown as for the other message forms, and a normal return means that the server
// answered with an OK status.
proto::KillResponse ClientProtocol::kill(const proto::KillRequest& message, const Metadata& metadata,
                                         const CallOptions& options) {
  return callWithDefaultHandler<proto::KillRequest, proto::KillResponse>(*this, &ClientProtocol::kill,
                                                                         message, metadata, options);
}

}  // namespace Vantrel::SandboxContext
