// The server side of the guest-agent service in three layers. A service
// object implements the operations of one layer; the layers before it
// come from the defaults, and registerMethods puts every method on a router.
//
// 1. StreamingServiceProtocol: each operation takes the request stream and
//    returns a response stream (or its refusal).
// 2. ServiceProtocol: each unary operation takes one request and returns one
//    response; the default streaming operation insists on exactly one
//    request message before calling it. Copy still streams its responses.
// 3. SimpleServiceProtocol: each unary operation takes the request message
//    and returns the response message, without metadata; copy writes its
//    responses to a writer.
//
// Operations run on the call's own thread and may block; calls of any
// methods run at the same time, so a service object must be safe for that.
// Failures are thrown as RPCError and become the call's status unchanged.
// A service object lives in a shared_ptr: the router's handlers share it.
#pragma once

#include <memory>

#include "Vantrel/SandboxContext/Router.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "Vantrel/SandboxContext/ServerCalls.h"

namespace Vantrel::SandboxContext {

namespace proto = com::veduv::vantrel::sandbox::v3;

// A service that can put its methods on a router.
class RoutedService {
 public:
  // The router's handlers share ownership of the service, so it is destroyed when the last holder
  // lets go, which can be a router rather than the code that created it. The virtual destructor
  // makes a delete through a RoutedService pointer run the concrete service's own cleanup; without
  // it such a delete would be undefined behaviour.
  virtual ~RoutedService() = default;
  // Called once for each router that is to serve the service.
  virtual void registerMethods(Router& router) = 0;
};

// enable_shared_from_this lets member code make owning pointers to the service, as handlers that
// outlive the registerMethods call need. It works only once a shared_ptr owns the object: in C++17
// shared_from_this throws std::bad_weak_ptr for an object on the stack or one still in its
// constructor. Create the service with std::make_shared first and register it afterwards. The
// inheritance has to stay public, and a subclass must not add a second enable_shared_from_this
// base, or the shared_ptr cannot set the weak pointer behind it.
class StreamingServiceProtocol : public RoutedService,
                                 public std::enable_shared_from_this<StreamingServiceProtocol> {
 public:
  // The request is a non-const reference because reading messages changes the stream. For a
  // service built on SimpleServiceProtocol, a mount call enters at this overload, runs the
  // ServiceProtocol override that takes out the one request, then the SimpleServiceProtocol
  // override that unwraps the message, and ends in the service's own mount(const
  // proto::MountRequest&, ServerContext&). The three functions share a name and are told apart by
  // their first parameter.
  virtual ServerStreamingResponse<proto::MountResponse> mount(
      ServerStreamingRequest<proto::MountRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::UmountResponse> umount(
      ServerStreamingRequest<proto::UmountRequest>& request, ServerContext& context) = 0;
  // Environment variables are state of the whole process, and the C library's setenv may not run
  // safely beside getenv on another thread. Since calls overlap, an implementation that changes
  // the process environment has to guard this operation and getenv with the same lock, or keep the
  // variables in a table of its own.
  virtual ServerStreamingResponse<proto::SetenvResponse> setenv(
      ServerStreamingRequest<proto::SetenvRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::GetenvResponse> getenv(
      ServerStreamingRequest<proto::GetenvRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::MkdirResponse> mkdir(
      ServerStreamingRequest<proto::MkdirRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::SysctlResponse> sysctl(
      ServerStreamingRequest<proto::SysctlRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::SetTimeResponse> setTime(
      ServerStreamingRequest<proto::SetTimeRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::SetupEmulatorResponse> setupEmulator(
      ServerStreamingRequest<proto::SetupEmulatorRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::WriteFileResponse> writeFile(
      ServerStreamingRequest<proto::WriteFileRequest>& request, ServerContext& context) = 0;
  // This is the one operation whose response stays a stream in the later layers too. Elsewhere the
  // stream type is only the general form of a single response, so code that relies on one response
  // message per call must leave copy out.
  virtual ServerStreamingResponse<proto::CopyResponse> copy(
      ServerStreamingRequest<proto::CopyRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::StatResponse> stat(
      ServerStreamingRequest<proto::StatRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::FilesystemOperationResponse> filesystemOperation(
      ServerStreamingRequest<proto::FilesystemOperationRequest>& request, ServerContext& context) = 0;
  // Nothing in the interface puts the process operations in order. A delete, kill or wait request
  // may arrive before the matching create, after the process is gone, or while another call is
  // working on it. The implementation therefore has to look up its own state on each call and
  // answer for a process it does not know.
  virtual ServerStreamingResponse<proto::CreateProcessResponse> createProcess(
      ServerStreamingRequest<proto::CreateProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::DeleteProcessResponse> deleteProcess(
      ServerStreamingRequest<proto::DeleteProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::StartProcessResponse> startProcess(
      ServerStreamingRequest<proto::StartProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::KillProcessResponse> killProcess(
      ServerStreamingRequest<proto::KillProcessRequest>& request, ServerContext& context) = 0;
  // An implementation that blocks here should not hold a lock that killProcess, deleteProcess or
  // closeProcessStdin also takes. Those calls arrive on other threads, and if ending the wait
  // depends on one of them, both sides would wait for each other.
  virtual ServerStreamingResponse<proto::WaitProcessResponse> waitProcess(
      ServerStreamingRequest<proto::WaitProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::ResizeProcessResponse> resizeProcess(
      ServerStreamingRequest<proto::ResizeProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::CloseProcessStdinResponse> closeProcessStdin(
      ServerStreamingRequest<proto::CloseProcessStdinRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::ContainerStatisticsResponse> containerStatistics(
      ServerStreamingRequest<proto::ContainerStatisticsRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::ProxyVsockResponse> proxyVsock(
      ServerStreamingRequest<proto::ProxyVsockRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::StopVsockProxyResponse> stopVsockProxy(
      ServerStreamingRequest<proto::StopVsockProxyRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::IpLinkSetResponse> ipLinkSet(
      ServerStreamingRequest<proto::IpLinkSetRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::IpAddrAddResponse> ipAddrAdd(
      ServerStreamingRequest<proto::IpAddrAddRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::IpRouteAddLinkResponse> ipRouteAddLink(
      ServerStreamingRequest<proto::IpRouteAddLinkRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::IpRouteAddDefaultResponse> ipRouteAddDefault(
      ServerStreamingRequest<proto::IpRouteAddDefaultRequest>& request, ServerContext& context) = 0;
  // Being pure virtual, the operation has to be defined before the service can be instantiated,
  // even where it has no meaning for that service. Such a definition can throw an RPCError with a
  // fitting status, so the caller gets a clear answer instead of an empty success.
  virtual ServerStreamingResponse<proto::ConfigureDnsResponse> configureDns(
      ServerStreamingRequest<proto::ConfigureDnsRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::ConfigureHostsResponse> configureHosts(
      ServerStreamingRequest<proto::ConfigureHostsRequest>& request, ServerContext& context) = 0;
  virtual ServerStreamingResponse<proto::SyncResponse> sync(
      ServerStreamingRequest<proto::SyncRequest>& request, ServerContext& context) = 0;
  // A new operation needs a declaration here, a unary one and a streaming override in
  // ServiceProtocol, a message one and a unary override in SimpleServiceProtocol, and a handler in
  // registerMethods. That makes five declarations for each of the 30 operations. The pure virtual
  // ones make the compiler reject a service that lacks the operation, but it does not notice a
  // handler left out of registerMethods.
  virtual ServerStreamingResponse<proto::KillResponse> kill(
      ServerStreamingRequest<proto::KillRequest>& request, ServerContext& context) = 0;

  // One handler per method, each sharing this service.
  void registerMethods(Router& router) override;
};

// This layer replaces the 30 pure streaming operations with defaults and adds 30 new pure unary
// ones, so the class stays abstract. Derive from it directly when the service needs the request
// wrapper or wants to send metadata with its response. Both overloads of each name are declared
// here, because declaring only the unary one would hide the inherited streaming one from calls
// made through this type.
class ServiceProtocol : public StreamingServiceProtocol {
 public:
  // This carries no override because it is a new virtual function: its parameter is a const
  // ServerRequest, not the stream. A subclass should mark its own version override. With a
  // slightly different parameter type it would otherwise declare yet another overload, and the
  // class would stay abstract without pointing at the cause.
  virtual ServerResponse<proto::MountResponse> mount(const ServerRequest<proto::MountRequest>& request,
                                                     ServerContext& context) = 0;
  // A const reference can bind to a temporary, so the streaming overload can hand over the request
  // it has just collected without naming it first. The reference is meant for the duration of the
  // call; a service that needs the data later, for example on a worker thread, should copy the
  // message.
  virtual ServerResponse<proto::UmountResponse> umount(const ServerRequest<proto::UmountRequest>& request,
                                                       ServerContext& context) = 0;
  virtual ServerResponse<proto::SetenvResponse> setenv(const ServerRequest<proto::SetenvRequest>& request,
                                                       ServerContext& context) = 0;
  virtual ServerResponse<proto::GetenvResponse> getenv(const ServerRequest<proto::GetenvRequest>& request,
                                                       ServerContext& context) = 0;
  virtual ServerResponse<proto::MkdirResponse> mkdir(const ServerRequest<proto::MkdirRequest>& request,
                                                     ServerContext& context) = 0;
  virtual ServerResponse<proto::SysctlResponse> sysctl(const ServerRequest<proto::SysctlRequest>& request,
                                                       ServerContext& context) = 0;
  virtual ServerResponse<proto::SetTimeResponse> setTime(const ServerRequest<proto::SetTimeRequest>& request,
                                                         ServerContext& context) = 0;
  virtual ServerResponse<proto::SetupEmulatorResponse> setupEmulator(
      const ServerRequest<proto::SetupEmulatorRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::WriteFileResponse> writeFile(
      const ServerRequest<proto::WriteFileRequest>& request, ServerContext& context) = 0;
  // The return type equals that of the streaming overload, and C++ does not overload on return
  // types, so only the request parameter separates the two. Passing a ServerRequest selects this
  // function and passing a ServerStreamingRequest selects the adapter.
  virtual ServerStreamingResponse<proto::CopyResponse> copy(const ServerRequest<proto::CopyRequest>& request,
                                                            ServerContext& context) = 0;
  virtual ServerResponse<proto::StatResponse> stat(const ServerRequest<proto::StatRequest>& request,
                                                   ServerContext& context) = 0;
  virtual ServerResponse<proto::FilesystemOperationResponse> filesystemOperation(
      const ServerRequest<proto::FilesystemOperationRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::CreateProcessResponse> createProcess(
      const ServerRequest<proto::CreateProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::DeleteProcessResponse> deleteProcess(
      const ServerRequest<proto::DeleteProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::StartProcessResponse> startProcess(
      const ServerRequest<proto::StartProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::KillProcessResponse> killProcess(
      const ServerRequest<proto::KillProcessRequest>& request, ServerContext& context) = 0;
  // The response is a return value, so the caller hears nothing until this function returns. An
  // operation that has to report progress while it waits needs the streaming overload instead.
  virtual ServerResponse<proto::WaitProcessResponse> waitProcess(
      const ServerRequest<proto::WaitProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::ResizeProcessResponse> resizeProcess(
      const ServerRequest<proto::ResizeProcessRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::CloseProcessStdinResponse> closeProcessStdin(
      const ServerRequest<proto::CloseProcessStdinRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::ContainerStatisticsResponse> containerStatistics(
      const ServerRequest<proto::ContainerStatisticsRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::ProxyVsockResponse> proxyVsock(
      const ServerRequest<proto::ProxyVsockRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::StopVsockProxyResponse> stopVsockProxy(
      const ServerRequest<proto::StopVsockProxyRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::IpLinkSetResponse> ipLinkSet(
      const ServerRequest<proto::IpLinkSetRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::IpAddrAddResponse> ipAddrAdd(
      const ServerRequest<proto::IpAddrAddRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::IpRouteAddLinkResponse> ipRouteAddLink(
      const ServerRequest<proto::IpRouteAddLinkRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::IpRouteAddDefaultResponse> ipRouteAddDefault(
      const ServerRequest<proto::IpRouteAddDefaultRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::ConfigureDnsResponse> configureDns(
      const ServerRequest<proto::ConfigureDnsRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::ConfigureHostsResponse> configureHosts(
      const ServerRequest<proto::ConfigureHostsRequest>& request, ServerContext& context) = 0;
  virtual ServerResponse<proto::SyncResponse> sync(const ServerRequest<proto::SyncRequest>& request,
                                                   ServerContext& context) = 0;
  virtual ServerResponse<proto::KillResponse> kill(const ServerRequest<proto::KillRequest>& request,
                                                   ServerContext& context) = 0;

  // Each collects the single request and calls the operation above.
  ServerStreamingResponse<proto::MountResponse> mount(ServerStreamingRequest<proto::MountRequest>& request,
                                                      ServerContext& context) override;
  // The count is checked before the unary operation runs. With no message there is nothing to pass
  // on and the call is refused; with one, the unary umount runs once; with two, the call is
  // refused and nothing has been unmounted. Calling the operation on the first message and
  // checking afterwards would leave its effect in place behind a failed call.
  ServerStreamingResponse<proto::UmountResponse> umount(ServerStreamingRequest<proto::UmountRequest>& request,
                                                        ServerContext& context) override;
  // An override has to return exactly this type, because C++ allows a differing return type only
  // for pointers and references to related classes. Changing a response message therefore means
  // changing it in all three layers together, and the compiler reports a layer that was left
  // behind.
  ServerStreamingResponse<proto::SetenvResponse> setenv(ServerStreamingRequest<proto::SetenvRequest>& request,
                                                        ServerContext& context) override;
  ServerStreamingResponse<proto::GetenvResponse> getenv(ServerStreamingRequest<proto::GetenvRequest>& request,
                                                        ServerContext& context) override;
  ServerStreamingResponse<proto::MkdirResponse> mkdir(ServerStreamingRequest<proto::MkdirRequest>& request,
                                                      ServerContext& context) override;
  ServerStreamingResponse<proto::SysctlResponse> sysctl(ServerStreamingRequest<proto::SysctlRequest>& request,
                                                        ServerContext& context) override;
  ServerStreamingResponse<proto::SetTimeResponse> setTime(
      ServerStreamingRequest<proto::SetTimeRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::SetupEmulatorResponse> setupEmulator(
      ServerStreamingRequest<proto::SetupEmulatorRequest>& request, ServerContext& context) override;
  // The single-request rule means the content has to arrive whole in one message. Content split
  // over three messages is refused and the unary writeFile does not run, so no partial write
  // results. A service that wants to accept pieces has to override this overload and read the
  // stream itself.
  ServerStreamingResponse<proto::WriteFileResponse> writeFile(
      ServerStreamingRequest<proto::WriteFileRequest>& request, ServerContext& context) override;
  // The unary copy already returns a ServerStreamingResponse, so unlike its neighbours this
  // adapter has no single response to turn into a stream. The rule of exactly one request still
  // applies.
  ServerStreamingResponse<proto::CopyResponse> copy(ServerStreamingRequest<proto::CopyRequest>& request,
                                                    ServerContext& context) override;
  ServerStreamingResponse<proto::StatResponse> stat(ServerStreamingRequest<proto::StatRequest>& request,
                                                    ServerContext& context) override;
  ServerStreamingResponse<proto::FilesystemOperationResponse> filesystemOperation(
      ServerStreamingRequest<proto::FilesystemOperationRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::CreateProcessResponse> createProcess(
      ServerStreamingRequest<proto::CreateProcessRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::DeleteProcessResponse> deleteProcess(
      ServerStreamingRequest<proto::DeleteProcessRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::StartProcessResponse> startProcess(
      ServerStreamingRequest<proto::StartProcessRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::KillProcessResponse> killProcess(
      ServerStreamingRequest<proto::KillProcessRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::WaitProcessResponse> waitProcess(
      ServerStreamingRequest<proto::WaitProcessRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::ResizeProcessResponse> resizeProcess(
      ServerStreamingRequest<proto::ResizeProcessRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::CloseProcessStdinResponse> closeProcessStdin(
      ServerStreamingRequest<proto::CloseProcessStdinRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::ContainerStatisticsResponse> containerStatistics(
      ServerStreamingRequest<proto::ContainerStatisticsRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::ProxyVsockResponse> proxyVsock(
      ServerStreamingRequest<proto::ProxyVsockRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::StopVsockProxyResponse> stopVsockProxy(
      ServerStreamingRequest<proto::StopVsockProxyRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::IpLinkSetResponse> ipLinkSet(
      ServerStreamingRequest<proto::IpLinkSetRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::IpAddrAddResponse> ipAddrAdd(
      ServerStreamingRequest<proto::IpAddrAddRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::IpRouteAddLinkResponse> ipRouteAddLink(
      ServerStreamingRequest<proto::IpRouteAddLinkRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::IpRouteAddDefaultResponse> ipRouteAddDefault(
      ServerStreamingRequest<proto::IpRouteAddDefaultRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::ConfigureDnsResponse> configureDns(
      ServerStreamingRequest<proto::ConfigureDnsRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::ConfigureHostsResponse> configureHosts(
      ServerStreamingRequest<proto::ConfigureHostsRequest>& request, ServerContext& context) override;
  ServerStreamingResponse<proto::SyncResponse> sync(ServerStreamingRequest<proto::SyncRequest>& request,
                                                    ServerContext& context) override;
  // These defaults are not final, so a service can override one streaming operation and keep the
  // rest. It must still define the unary operation of that name, which stays pure virtual even if
  // nothing calls it any more.
  ServerStreamingResponse<proto::KillResponse> kill(ServerStreamingRequest<proto::KillRequest>& request,
                                                    ServerContext& context) override;
};

// Here the 30 unary operations get defaults and 30 message-level ones take their place as the pure
// virtual set a service has to write. The names declared here hide the streaming overloads, so
// mount with a ServerStreamingRequest is not found through a SimpleServiceProtocol reference. It
// is still reachable through a StreamingServiceProtocol reference, and virtual dispatch then leads
// back down to this layer.
class SimpleServiceProtocol : public ServiceProtocol {
 public:
  // The signature has no place for metadata in either direction. If one operation needs it,
  // override that operation's ServerRequest overload as well and leave the others at this level.
  virtual proto::MountResponse mount(const proto::MountRequest& request, ServerContext& context) = 0;
  // A response message is returned even when there is nothing to report: a default-constructed one
  // means plain success. Since the return type has no error form, throwing is the way to report
  // failure, and returning an empty message after a failed unmount would tell the caller that it
  // worked.
  virtual proto::UmountResponse umount(const proto::UmountRequest& request, ServerContext& context) = 0;
  virtual proto::SetenvResponse setenv(const proto::SetenvRequest& request, ServerContext& context) = 0;
  virtual proto::GetenvResponse getenv(const proto::GetenvRequest& request, ServerContext& context) = 0;
  virtual proto::MkdirResponse mkdir(const proto::MkdirRequest& request, ServerContext& context) = 0;
  virtual proto::SysctlResponse sysctl(const proto::SysctlRequest& request, ServerContext& context) = 0;
  // An empty protobuf message is still a message, so a request with no fields set passes the
  // single-request check and arrives here. Its accessors then return default values, such as 0 for
  // a number. The operation has to check the fields it depends on before acting on them.
  virtual proto::SetTimeResponse setTime(const proto::SetTimeRequest& request, ServerContext& context) = 0;
  virtual proto::SetupEmulatorResponse setupEmulator(const proto::SetupEmulatorRequest& request,
                                                     ServerContext& context) = 0;
  virtual proto::WriteFileResponse writeFile(const proto::WriteFileRequest& request,
                                             ServerContext& context) = 0;
  // Returning normally ends the response stream, so returning without a write gives a successful
  // call with no messages. A failure after, say, two writes cannot take those two back: the caller
  // may see both and then the error status, and must not treat the earlier messages as proof of
  // success. The writer is borrowed, so it should not be kept or used after this function returns.
  virtual void copy(const proto::CopyRequest& request, ResponseWriter<proto::CopyResponse>& writer,
                    ServerContext& context) = 0;
  // Within the service class the plain name stat means these member functions. An implementation
  // that wants the POSIX call and its structure has to write ::stat and struct ::stat.
  virtual proto::StatResponse stat(const proto::StatRequest& request, ServerContext& context) = 0;
  virtual proto::FilesystemOperationResponse filesystemOperation(
      const proto::FilesystemOperationRequest& request, ServerContext& context) = 0;
  virtual proto::CreateProcessResponse createProcess(const proto::CreateProcessRequest& request,
                                                     ServerContext& context) = 0;
  virtual proto::DeleteProcessResponse deleteProcess(const proto::DeleteProcessRequest& request,
                                                     ServerContext& context) = 0;
  virtual proto::StartProcessResponse startProcess(const proto::StartProcessRequest& request,
                                                   ServerContext& context) = 0;
  virtual proto::KillProcessResponse killProcess(const proto::KillProcessRequest& request,
                                                 ServerContext& context) = 0;
  virtual proto::WaitProcessResponse waitProcess(const proto::WaitProcessRequest& request,
                                                 ServerContext& context) = 0;
  virtual proto::ResizeProcessResponse resizeProcess(const proto::ResizeProcessRequest& request,
                                                     ServerContext& context) = 0;
  virtual proto::CloseProcessStdinResponse closeProcessStdin(const proto::CloseProcessStdinRequest& request,
                                                             ServerContext& context) = 0;
  virtual proto::ContainerStatisticsResponse containerStatistics(
      const proto::ContainerStatisticsRequest& request, ServerContext& context) = 0;
  virtual proto::ProxyVsockResponse proxyVsock(const proto::ProxyVsockRequest& request,
                                               ServerContext& context) = 0;
  virtual proto::StopVsockProxyResponse stopVsockProxy(const proto::StopVsockProxyRequest& request,
                                                       ServerContext& context) = 0;
  virtual proto::IpLinkSetResponse ipLinkSet(const proto::IpLinkSetRequest& request,
                                             ServerContext& context) = 0;
  virtual proto::IpAddrAddResponse ipAddrAdd(const proto::IpAddrAddRequest& request,
                                             ServerContext& context) = 0;
  virtual proto::IpRouteAddLinkResponse ipRouteAddLink(const proto::IpRouteAddLinkRequest& request,
                                                       ServerContext& context) = 0;
  virtual proto::IpRouteAddDefaultResponse ipRouteAddDefault(const proto::IpRouteAddDefaultRequest& request,
                                                             ServerContext& context) = 0;
  virtual proto::ConfigureDnsResponse configureDns(const proto::ConfigureDnsRequest& request,
                                                   ServerContext& context) = 0;
  virtual proto::ConfigureHostsResponse configureHosts(const proto::ConfigureHostsRequest& request,
                                                       ServerContext& context) = 0;
  virtual proto::SyncResponse sync(const proto::SyncRequest& request, ServerContext& context) = 0;
  // Name lookup stops at the class, so a plain kill(42, 9) in an implementation finds only these
  // members and does not compile. Writing ::kill(42, 9) reaches the system call. The same holds
  // for mount, umount, mkdir, setenv, getenv and sync.
  virtual proto::KillResponse kill(const proto::KillRequest& request, ServerContext& context) = 0;

  // Each passes the message on and answers without metadata.
  ServerResponse<proto::MountResponse> mount(const ServerRequest<proto::MountRequest>& request,
                                             ServerContext& context) override;
  // The request can be const here because the stream was already read in the layer before; only
  // the message inside is needed. Anything else the wrapper carries stops at this point and does
  // not reach the message-level umount.
  ServerResponse<proto::UmountResponse> umount(const ServerRequest<proto::UmountRequest>& request,
                                               ServerContext& context) override;
  ServerResponse<proto::SetenvResponse> setenv(const ServerRequest<proto::SetenvRequest>& request,
                                               ServerContext& context) override;
  ServerResponse<proto::GetenvResponse> getenv(const ServerRequest<proto::GetenvRequest>& request,
                                               ServerContext& context) override;
  ServerResponse<proto::MkdirResponse> mkdir(const ServerRequest<proto::MkdirRequest>& request,
                                             ServerContext& context) override;
  ServerResponse<proto::SysctlResponse> sysctl(const ServerRequest<proto::SysctlRequest>& request,
                                               ServerContext& context) override;
  ServerResponse<proto::SetTimeResponse> setTime(const ServerRequest<proto::SetTimeRequest>& request,
                                                 ServerContext& context) override;
  ServerResponse<proto::SetupEmulatorResponse> setupEmulator(
      const ServerRequest<proto::SetupEmulatorRequest>& request, ServerContext& context) override;
  ServerResponse<proto::WriteFileResponse> writeFile(const ServerRequest<proto::WriteFileRequest>& request,
                                                     ServerContext& context) override;
  // This bridges two styles: the caller expects a response stream as a return value, while the
  // message-level copy returns nothing and pushes its messages into a writer. The request and the
  // context have to stay valid for as long as copy is writing, which matters if the stream is
  // produced after this function has returned.
  ServerStreamingResponse<proto::CopyResponse> copy(const ServerRequest<proto::CopyRequest>& request,
                                                    ServerContext& context) override;
  ServerResponse<proto::StatResponse> stat(const ServerRequest<proto::StatRequest>& request,
                                           ServerContext& context) override;
  ServerResponse<proto::FilesystemOperationResponse> filesystemOperation(
      const ServerRequest<proto::FilesystemOperationRequest>& request, ServerContext& context) override;
  ServerResponse<proto::CreateProcessResponse> createProcess(
      const ServerRequest<proto::CreateProcessRequest>& request, ServerContext& context) override;
  ServerResponse<proto::DeleteProcessResponse> deleteProcess(
      const ServerRequest<proto::DeleteProcessRequest>& request, ServerContext& context) override;
  ServerResponse<proto::StartProcessResponse> startProcess(
      const ServerRequest<proto::StartProcessRequest>& request, ServerContext& context) override;
  ServerResponse<proto::KillProcessResponse> killProcess(
      const ServerRequest<proto::KillProcessRequest>& request, ServerContext& context) override;
  ServerResponse<proto::WaitProcessResponse> waitProcess(
      const ServerRequest<proto::WaitProcessRequest>& request, ServerContext& context) override;
  ServerResponse<proto::ResizeProcessResponse> resizeProcess(
      const ServerRequest<proto::ResizeProcessRequest>& request, ServerContext& context) override;
  ServerResponse<proto::CloseProcessStdinResponse> closeProcessStdin(
      const ServerRequest<proto::CloseProcessStdinRequest>& request, ServerContext& context) override;
  ServerResponse<proto::ContainerStatisticsResponse> containerStatistics(
      const ServerRequest<proto::ContainerStatisticsRequest>& request, ServerContext& context) override;
  // The return completes the call, not necessarily the work it set up. An implementation that
  // leaves something running afterwards must keep that state in the service object, where a later
  // stopVsockProxy call on another thread can find it, and must not hold on to this call's request
  // or context.
  ServerResponse<proto::ProxyVsockResponse> proxyVsock(const ServerRequest<proto::ProxyVsockRequest>& request,
                                                       ServerContext& context) override;
  ServerResponse<proto::StopVsockProxyResponse> stopVsockProxy(
      const ServerRequest<proto::StopVsockProxyRequest>& request, ServerContext& context) override;
  ServerResponse<proto::IpLinkSetResponse> ipLinkSet(const ServerRequest<proto::IpLinkSetRequest>& request,
                                                     ServerContext& context) override;
  ServerResponse<proto::IpAddrAddResponse> ipAddrAdd(const ServerRequest<proto::IpAddrAddRequest>& request,
                                                     ServerContext& context) override;
  ServerResponse<proto::IpRouteAddLinkResponse> ipRouteAddLink(
      const ServerRequest<proto::IpRouteAddLinkRequest>& request, ServerContext& context) override;
  ServerResponse<proto::IpRouteAddDefaultResponse> ipRouteAddDefault(
      const ServerRequest<proto::IpRouteAddDefaultRequest>& request, ServerContext& context) override;
  ServerResponse<proto::ConfigureDnsResponse> configureDns(
      const ServerRequest<proto::ConfigureDnsRequest>& request, ServerContext& context) override;
  ServerResponse<proto::ConfigureHostsResponse> configureHosts(
      const ServerRequest<proto::ConfigureHostsRequest>& request, ServerContext& context) override;
  ServerResponse<proto::SyncResponse> sync(const ServerRequest<proto::SyncRequest>& request,
                                           ServerContext& context) override;
  // With this last default in place, a concrete service has only the 30 message-level operations
  // left to define. Both sets of adapters and registerMethods are inherited.
  ServerResponse<proto::KillResponse> kill(const ServerRequest<proto::KillRequest>& request,
                                           ServerContext& context) override;
};

}  // namespace Vantrel::SandboxContext
