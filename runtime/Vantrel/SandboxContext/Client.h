// The typed client of the guest-agent service: one call per method of the
// service, each handing its request to the gRPC framework and its response
// to a handler. The client adds nothing to a call: no deadline beyond the
// options, no metadata beyond the request's, no retry, no logging, and every
// failure is thrown exactly as it arrived (an RPCError for the framework's).
//
// Three forms of each call:
// - the core call: request value (message and metadata), call options and a
//   response handler that the framework calls once;
// - the message form: a bare message, optional metadata and options, and the
//   default handler, which returns the response message or throws the call's
//   failure (Copy has no default handler: its caller reads the stream).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Vantrel/SandboxContext/Metadata.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace Vantrel::SandboxContext {

// A forward declaration is enough here because the header only holds a shared_ptr to this type.
// The deleter of a shared_ptr is fixed when the first owner is made, so a Client can be copied and
// destroyed where GRPCClient is still incomplete; a unique_ptr with the default deleter would need
// the full definition. Code that includes this header stays free of the framework's own headers.
class GRPCClient;

namespace proto = com::veduv::vantrel::sandbox::v3;

// Limits on one call, kept apart from the request because they are not part of the message. A
// default-constructed value sets neither limit: timeout is empty, which is not the same as a zero
// duration, and a default stop_token has no stop state, so it can never report a stop request.
// Coarser durations convert without loss; std::chrono::seconds(5) is stored as 5,000,000,000
// nanoseconds.
struct CallOptions {
  // The call fails with DEADLINE_EXCEEDED once this much time has passed.
  std::optional<std::chrono::nanoseconds> timeout;
  // A stop request cancels the call (CANCELLED).
  std::stop_token stop;
};

// What a core call takes as its first argument. It is an aggregate, so a bare message does not
// convert to it implicitly, and that is what keeps the core and message overloads of the same name
// apart.
template <class Message>
struct ClientRequest {
  // Held by value, so building a request from a named message copies the whole of it. Move a large
  // message in when the caller no longer needs it. This member comes first, so brace
  // initialisation takes the message and then the metadata.
  Message message;
  Metadata metadata;
};

// The outcome of a call with one response, whether it went well or badly. A handler can look into
// result to treat a failure as a value, or call message() and let the failure be thrown.
template <class Message>
struct UnaryResponse {
  // The response's initial metadata.
  Metadata metadata;
  // Holds exactly one of the two outcomes. Message is the first alternative, so a
  // default-constructed response holds an empty message and reads as a success; a failure has to
  // be stored explicitly. The lookups by type in message() compile only while Message is a type
  // other than RPCError.
  std::variant<Message, RPCError> result;

  // The message, or the call's failure thrown.
  const Message& message() const {
    // This test has to come before the std::get below, which would otherwise report a failed call
    // as std::bad_variant_access and lose the RPCError. The throw copies the stored error, so
    // result is unchanged and a later call to message() throws the same failure again.
    if (const auto* failure = std::get_if<RPCError>(&result)) throw *failure;
    // The reference points into this response and is valid only as long as the response is. A
    // handler that wants the message afterwards must copy it out, not keep the reference.
    return std::get<Message>(result);
  }
};

// The messages of a server-streaming call in arrival order.
template <class Message>
class StreamingResponse {
 public:
  // Virtual because handlers see only this base type, while the object behind it is a derived
  // class that implements next(). Deleting such an object through a base pointer needs this
  // destructor.
  virtual ~StreamingResponse() = default;
  // The next message; none once the call has ended well. Throws the call's
  // failure when it ended badly.
  virtual std::optional<Message> next() = 0;
};

// Returns nothing, so a handler passes its result out through what it captures, for example by
// assigning to a local variable of the caller. std::function requires a copyable target, so a
// lambda that owns a unique_ptr does not fit. Invoking an empty handler throws
// std::bad_function_call.
template <class Message>
using UnaryHandler = std::function<void(const UnaryResponse<Message>&)>;
// Takes the response by non-const reference because next() advances the stream. A handler normally
// loops until next() returns none: with three messages, calls one to three return them and the
// fourth returns none. If the call fails after two messages, the third call throws, and by then
// the handler has already acted on the first two, so it must be able to cope with a partial
// result.
template <class Message>
using StreamingHandler = std::function<void(StreamingResponse<Message>&)>;

// The interface that callers should depend on. The core calls are pure virtual and are what an
// implementation supplies; the message forms are ordinary members that an implementation inherits
// and cannot override. A substitute for Client therefore has to define the core calls only. The
// class has no data members, so it remembers nothing between one call and the next.
class ClientProtocol {
 public:
  // Lets an implementation be owned and destroyed through a ClientProtocol pointer.
  virtual ~ClientProtocol() = default;

  // The core calls, in the service's method order.
  virtual void mount(const ClientRequest<proto::MountRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::MountResponse>& onResponse) = 0;
  // A method added to the service needs a core call here, a message form below and an override in
  // Client. Without the override, Client stays abstract and can no longer be constructed.
  virtual void umount(const ClientRequest<proto::UmountRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::UmountResponse>& onResponse) = 0;
  virtual void setenv(const ClientRequest<proto::SetenvRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::SetenvResponse>& onResponse) = 0;
  // Several of these names are also C library functions, such as getenv, setenv, mkdir, stat and
  // kill. Inside a member function of this class or of Client, the unqualified name finds the
  // member, so reaching the library function takes a leading ::, as in ::getenv.
  virtual void getenv(const ClientRequest<proto::GetenvRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::GetenvResponse>& onResponse) = 0;
  virtual void mkdir(const ClientRequest<proto::MkdirRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::MkdirResponse>& onResponse) = 0;
  virtual void sysctl(const ClientRequest<proto::SysctlRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::SysctlResponse>& onResponse) = 0;
  virtual void setTime(const ClientRequest<proto::SetTimeRequest>& request, const CallOptions& options,
                       const UnaryHandler<proto::SetTimeResponse>& onResponse) = 0;
  virtual void setupEmulator(const ClientRequest<proto::SetupEmulatorRequest>& request,
                             const CallOptions& options,
                             const UnaryHandler<proto::SetupEmulatorResponse>& onResponse) = 0;
  // The request owns its message, so a large payload is best moved into the ClientRequest. The
  // message form takes a const reference and gives the caller no way to hand the message over.
  virtual void writeFile(const ClientRequest<proto::WriteFileRequest>& request, const CallOptions& options,
                         const UnaryHandler<proto::WriteFileResponse>& onResponse) = 0;
  // The one core call with a streaming handler, since a single request can be answered by no
  // message, one or many. The metadata that UnaryResponse carries has no counterpart in
  // StreamingResponse, so the handler sees the messages alone.
  virtual void copy(const ClientRequest<proto::CopyRequest>& request, const CallOptions& options,
                    const StreamingHandler<proto::CopyResponse>& onResponse) = 0;
  virtual void stat(const ClientRequest<proto::StatRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::StatResponse>& onResponse) = 0;
  virtual void filesystemOperation(const ClientRequest<proto::FilesystemOperationRequest>& request,
                                   const CallOptions& options,
                                   const UnaryHandler<proto::FilesystemOperationResponse>& onResponse) = 0;
  // Creating, starting, waiting for and deleting a process are separate calls. No handle comes
  // back and no state is kept on this side, so the interface does not enforce an order among them;
  // the caller has to keep it.
  virtual void createProcess(const ClientRequest<proto::CreateProcessRequest>& request,
                             const CallOptions& options,
                             const UnaryHandler<proto::CreateProcessResponse>& onResponse) = 0;
  virtual void deleteProcess(const ClientRequest<proto::DeleteProcessRequest>& request,
                             const CallOptions& options,
                             const UnaryHandler<proto::DeleteProcessResponse>& onResponse) = 0;
  virtual void startProcess(const ClientRequest<proto::StartProcessRequest>& request,
                            const CallOptions& options,
                            const UnaryHandler<proto::StartProcessResponse>& onResponse) = 0;
  virtual void killProcess(const ClientRequest<proto::KillProcessRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::KillProcessResponse>& onResponse) = 0;
  // A timeout or stop request given in the options applies to this call. It is not a field of the
  // request message, so it should not be taken for an instruction about the process itself.
  virtual void waitProcess(const ClientRequest<proto::WaitProcessRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::WaitProcessResponse>& onResponse) = 0;
  virtual void resizeProcess(const ClientRequest<proto::ResizeProcessRequest>& request,
                             const CallOptions& options,
                             const UnaryHandler<proto::ResizeProcessResponse>& onResponse) = 0;
  virtual void closeProcessStdin(const ClientRequest<proto::CloseProcessStdinRequest>& request,
                                 const CallOptions& options,
                                 const UnaryHandler<proto::CloseProcessStdinResponse>& onResponse) = 0;
  virtual void containerStatistics(const ClientRequest<proto::ContainerStatisticsRequest>& request,
                                   const CallOptions& options,
                                   const UnaryHandler<proto::ContainerStatisticsResponse>& onResponse) = 0;
  virtual void proxyVsock(const ClientRequest<proto::ProxyVsockRequest>& request, const CallOptions& options,
                          const UnaryHandler<proto::ProxyVsockResponse>& onResponse) = 0;
  // Stopping is an explicit call. Destroying a Client does not send it, because the implicit
  // destructor merely releases the shared framework client.
  virtual void stopVsockProxy(const ClientRequest<proto::StopVsockProxyRequest>& request,
                              const CallOptions& options,
                              const UnaryHandler<proto::StopVsockProxyResponse>& onResponse) = 0;
  // The link, address, route, DNS and hosts settings each travel in a call of their own, with
  // nothing here that groups them. If an address is added and the following route call fails, the
  // client does not undo the address; the caller decides what to do with the half-finished setup.
  virtual void ipLinkSet(const ClientRequest<proto::IpLinkSetRequest>& request, const CallOptions& options,
                         const UnaryHandler<proto::IpLinkSetResponse>& onResponse) = 0;
  virtual void ipAddrAdd(const ClientRequest<proto::IpAddrAddRequest>& request, const CallOptions& options,
                         const UnaryHandler<proto::IpAddrAddResponse>& onResponse) = 0;
  virtual void ipRouteAddLink(const ClientRequest<proto::IpRouteAddLinkRequest>& request,
                              const CallOptions& options,
                              const UnaryHandler<proto::IpRouteAddLinkResponse>& onResponse) = 0;
  virtual void ipRouteAddDefault(const ClientRequest<proto::IpRouteAddDefaultRequest>& request,
                                 const CallOptions& options,
                                 const UnaryHandler<proto::IpRouteAddDefaultResponse>& onResponse) = 0;
  virtual void configureDns(const ClientRequest<proto::ConfigureDnsRequest>& request,
                            const CallOptions& options,
                            const UnaryHandler<proto::ConfigureDnsResponse>& onResponse) = 0;
  virtual void configureHosts(const ClientRequest<proto::ConfigureHostsRequest>& request,
                              const CallOptions& options,
                              const UnaryHandler<proto::ConfigureHostsResponse>& onResponse) = 0;
  virtual void sync(const ClientRequest<proto::SyncRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::SyncResponse>& onResponse) = 0;
  virtual void kill(const ClientRequest<proto::KillRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::KillResponse>& onResponse) = 0;

  // The message forms.
  proto::MountResponse mount(const proto::MountRequest& message, const Metadata& metadata = {},
                             const CallOptions& options = {});
  // The message forms return the response by value, so the caller owns it, unlike the reference
  // from UnaryResponse::message(). The response's initial metadata is not part of that return
  // value; a caller that needs it has to use the core call. Because a failure is thrown, ignoring
  // the returned message does not hide it.
  proto::UmountResponse umount(const proto::UmountRequest& message, const Metadata& metadata = {},
                               const CallOptions& options = {});
  proto::SetenvResponse setenv(const proto::SetenvRequest& message, const Metadata& metadata = {},
                               const CallOptions& options = {});
  // Metadata stands before options, so a caller that only wants options passes empty braces in
  // between, as in getenv(message, {}, options). The default arguments are temporaries that last
  // until the end of the calling expression, so references to them must not be kept longer.
  proto::GetenvResponse getenv(const proto::GetenvRequest& message, const Metadata& metadata = {},
                               const CallOptions& options = {});
  proto::MkdirResponse mkdir(const proto::MkdirRequest& message, const Metadata& metadata = {},
                             const CallOptions& options = {});
  proto::SysctlResponse sysctl(const proto::SysctlRequest& message, const Metadata& metadata = {},
                               const CallOptions& options = {});
  proto::SetTimeResponse setTime(const proto::SetTimeRequest& message, const Metadata& metadata = {},
                                 const CallOptions& options = {});
  proto::SetupEmulatorResponse setupEmulator(const proto::SetupEmulatorRequest& message,
                                             const Metadata& metadata = {}, const CallOptions& options = {});
  proto::WriteFileResponse writeFile(const proto::WriteFileRequest& message, const Metadata& metadata = {},
                                     const CallOptions& options = {});
  // The handler comes second here but last in the core call. It has no default, and C++ requires
  // the parameters after a defaulted one to have defaults too, so it must stand before metadata
  // and options. Nothing is returned; whatever the caller wants from the stream has to leave
  // through the handler.
  void copy(const proto::CopyRequest& message, const StreamingHandler<proto::CopyResponse>& onResponse,
            const Metadata& metadata = {}, const CallOptions& options = {});
  proto::StatResponse stat(const proto::StatRequest& message, const Metadata& metadata = {},
                           const CallOptions& options = {});
  proto::FilesystemOperationResponse filesystemOperation(const proto::FilesystemOperationRequest& message,
                                                         const Metadata& metadata = {},
                                                         const CallOptions& options = {});
  proto::CreateProcessResponse createProcess(const proto::CreateProcessRequest& message,
                                             const Metadata& metadata = {}, const CallOptions& options = {});
  proto::DeleteProcessResponse deleteProcess(const proto::DeleteProcessRequest& message,
                                             const Metadata& metadata = {}, const CallOptions& options = {});
  proto::StartProcessResponse startProcess(const proto::StartProcessRequest& message,
                                           const Metadata& metadata = {}, const CallOptions& options = {});
  proto::KillProcessResponse killProcess(const proto::KillProcessRequest& message,
                                         const Metadata& metadata = {}, const CallOptions& options = {});
  proto::WaitProcessResponse waitProcess(const proto::WaitProcessRequest& message,
                                         const Metadata& metadata = {}, const CallOptions& options = {});
  proto::ResizeProcessResponse resizeProcess(const proto::ResizeProcessRequest& message,
                                             const Metadata& metadata = {}, const CallOptions& options = {});
  proto::CloseProcessStdinResponse closeProcessStdin(const proto::CloseProcessStdinRequest& message,
                                                     const Metadata& metadata = {},
                                                     const CallOptions& options = {});
  proto::ContainerStatisticsResponse containerStatistics(const proto::ContainerStatisticsRequest& message,
                                                         const Metadata& metadata = {},
                                                         const CallOptions& options = {});
  proto::ProxyVsockResponse proxyVsock(const proto::ProxyVsockRequest& message, const Metadata& metadata = {},
                                       const CallOptions& options = {});
  proto::StopVsockProxyResponse stopVsockProxy(const proto::StopVsockProxyRequest& message,
                                               const Metadata& metadata = {},
                                               const CallOptions& options = {});
  proto::IpLinkSetResponse ipLinkSet(const proto::IpLinkSetRequest& message, const Metadata& metadata = {},
                                     const CallOptions& options = {});
  proto::IpAddrAddResponse ipAddrAdd(const proto::IpAddrAddRequest& message, const Metadata& metadata = {},
                                     const CallOptions& options = {});
  proto::IpRouteAddLinkResponse ipRouteAddLink(const proto::IpRouteAddLinkRequest& message,
                                               const Metadata& metadata = {},
                                               const CallOptions& options = {});
  proto::IpRouteAddDefaultResponse ipRouteAddDefault(const proto::IpRouteAddDefaultRequest& message,
                                                     const Metadata& metadata = {},
                                                     const CallOptions& options = {});
  proto::ConfigureDnsResponse configureDns(const proto::ConfigureDnsRequest& message,
                                           const Metadata& metadata = {}, const CallOptions& options = {});
  proto::ConfigureHostsResponse configureHosts(const proto::ConfigureHostsRequest& message,
                                               const Metadata& metadata = {},
                                               const CallOptions& options = {});
  proto::SyncResponse sync(const proto::SyncRequest& message, const Metadata& metadata = {},
                           const CallOptions& options = {});
  proto::KillResponse kill(const proto::KillRequest& message, const Metadata& metadata = {},
                           const CallOptions& options = {});
};

// The one implementation, over the framework client of an agent connection.
// Copies share that framework client. Use the calls through ClientProtocol,
// where the core and the message forms sit side by side.
class Client final : public ClientProtocol {
 public:
  // Explicit, so a shared_ptr does not turn into a Client unnoticed. Taking the pointer by value
  // and moving it lets a caller give up its own reference without touching the count, or keep it
  // at the cost of one increment.
  explicit Client(std::shared_ptr<GRPCClient> wrapping) : client(std::move(wrapping)) {}

  // Shared ownership keeps the framework client alive until the last Client, or other holder, lets
  // go of it. Being const, the member cannot be redirected after construction, which also means
  // that a Client can be copied but not assigned. Moving a Client copies this pointer, so the
  // source still holds it.
  const std::shared_ptr<GRPCClient> client;

  // Declaring mount here hides the inherited overloads of that name, and the same goes for the
  // other calls. On a Client object, mount(message) does not compile; through a ClientProtocol
  // reference to the same object it does.
  void mount(const ClientRequest<proto::MountRequest>& request, const CallOptions& options,
             const UnaryHandler<proto::MountResponse>& onResponse) override;
  void umount(const ClientRequest<proto::UmountRequest>& request, const CallOptions& options,
              const UnaryHandler<proto::UmountResponse>& onResponse) override;
  void setenv(const ClientRequest<proto::SetenvRequest>& request, const CallOptions& options,
              const UnaryHandler<proto::SetenvResponse>& onResponse) override;
  void getenv(const ClientRequest<proto::GetenvRequest>& request, const CallOptions& options,
              const UnaryHandler<proto::GetenvResponse>& onResponse) override;
  void mkdir(const ClientRequest<proto::MkdirRequest>& request, const CallOptions& options,
             const UnaryHandler<proto::MkdirResponse>& onResponse) override;
  void sysctl(const ClientRequest<proto::SysctlRequest>& request, const CallOptions& options,
              const UnaryHandler<proto::SysctlResponse>& onResponse) override;
  void setTime(const ClientRequest<proto::SetTimeRequest>& request, const CallOptions& options,
               const UnaryHandler<proto::SetTimeResponse>& onResponse) override;
  void setupEmulator(const ClientRequest<proto::SetupEmulatorRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::SetupEmulatorResponse>& onResponse) override;
  void writeFile(const ClientRequest<proto::WriteFileRequest>& request, const CallOptions& options,
                 const UnaryHandler<proto::WriteFileResponse>& onResponse) override;
  // The override keyword makes the compiler compare each signature with the base. If the streaming
  // handler here were changed to a unary one, that would be an error and not a new, unrelated
  // overload.
  void copy(const ClientRequest<proto::CopyRequest>& request, const CallOptions& options,
            const StreamingHandler<proto::CopyResponse>& onResponse) override;
  void stat(const ClientRequest<proto::StatRequest>& request, const CallOptions& options,
            const UnaryHandler<proto::StatResponse>& onResponse) override;
  void filesystemOperation(const ClientRequest<proto::FilesystemOperationRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::FilesystemOperationResponse>& onResponse) override;
  void createProcess(const ClientRequest<proto::CreateProcessRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::CreateProcessResponse>& onResponse) override;
  void deleteProcess(const ClientRequest<proto::DeleteProcessRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::DeleteProcessResponse>& onResponse) override;
  void startProcess(const ClientRequest<proto::StartProcessRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::StartProcessResponse>& onResponse) override;
  void killProcess(const ClientRequest<proto::KillProcessRequest>& request, const CallOptions& options,
                   const UnaryHandler<proto::KillProcessResponse>& onResponse) override;
  void waitProcess(const ClientRequest<proto::WaitProcessRequest>& request, const CallOptions& options,
                   const UnaryHandler<proto::WaitProcessResponse>& onResponse) override;
  void resizeProcess(const ClientRequest<proto::ResizeProcessRequest>& request, const CallOptions& options,
                     const UnaryHandler<proto::ResizeProcessResponse>& onResponse) override;
  void closeProcessStdin(const ClientRequest<proto::CloseProcessStdinRequest>& request,
                         const CallOptions& options,
                         const UnaryHandler<proto::CloseProcessStdinResponse>& onResponse) override;
  void containerStatistics(const ClientRequest<proto::ContainerStatisticsRequest>& request,
                           const CallOptions& options,
                           const UnaryHandler<proto::ContainerStatisticsResponse>& onResponse) override;
  void proxyVsock(const ClientRequest<proto::ProxyVsockRequest>& request, const CallOptions& options,
                  const UnaryHandler<proto::ProxyVsockResponse>& onResponse) override;
  void stopVsockProxy(const ClientRequest<proto::StopVsockProxyRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::StopVsockProxyResponse>& onResponse) override;
  void ipLinkSet(const ClientRequest<proto::IpLinkSetRequest>& request, const CallOptions& options,
                 const UnaryHandler<proto::IpLinkSetResponse>& onResponse) override;
  void ipAddrAdd(const ClientRequest<proto::IpAddrAddRequest>& request, const CallOptions& options,
                 const UnaryHandler<proto::IpAddrAddResponse>& onResponse) override;
  void ipRouteAddLink(const ClientRequest<proto::IpRouteAddLinkRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::IpRouteAddLinkResponse>& onResponse) override;
  void ipRouteAddDefault(const ClientRequest<proto::IpRouteAddDefaultRequest>& request,
                         const CallOptions& options,
                         const UnaryHandler<proto::IpRouteAddDefaultResponse>& onResponse) override;
  void configureDns(const ClientRequest<proto::ConfigureDnsRequest>& request, const CallOptions& options,
                    const UnaryHandler<proto::ConfigureDnsResponse>& onResponse) override;
  void configureHosts(const ClientRequest<proto::ConfigureHostsRequest>& request, const CallOptions& options,
                      const UnaryHandler<proto::ConfigureHostsResponse>& onResponse) override;
  void sync(const ClientRequest<proto::SyncRequest>& request, const CallOptions& options,
            const UnaryHandler<proto::SyncResponse>& onResponse) override;
  // As with the other core calls, the return type is void, so the outcome reaches the caller
  // through onResponse or as an exception.
  void kill(const ClientRequest<proto::KillRequest>& request, const CallOptions& options,
            const UnaryHandler<proto::KillResponse>& onResponse) override;
};

}  // namespace Vantrel::SandboxContext
