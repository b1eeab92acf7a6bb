// The guest-agent service as the host and the agent name it on the wire:
// the service, its 30 methods in declaration order and their call kinds.
#pragma once

#include <string>
#include <vector>

namespace Vantrel::SandboxContext {

// The framework's kinds of call, in its order.
enum class MethodType { unary, clientStreaming, serverStreaming, bidirectionalStreaming };

// Identifies a service by value: each MethodDescriptor holds its own copy, so building a request
// path needs no lookup elsewhere.
struct ServiceDescriptor {
  // Package and service name joined by dots, with no slash at either end. The path functions of
  // MethodDescriptor add the slashes, so one written here would double them and incoming paths
  // would not match.
  std::string fullyQualifiedService;

  // Compares the text, not the address, so two separately built descriptors with the same name are
  // equal.
  friend bool operator==(const ServiceDescriptor&, const ServiceDescriptor&) = default;
};

// Ties a method to its service and its call kind. Router::add stores a copy beside the handler and
// uses path() as the key of the route.
struct MethodDescriptor {
  ServiceDescriptor service;
  // The bare method name, case included: the router's map compares paths exactly, so "Mount" and
  // "mount" would be different routes.
  std::string method;
  // Describes the call kind only. The router serves every method as a two-way byte stream and does
  // not read this field; that a unary call has exactly one request is enforced by collectSingle in
  // ServiceProtocols.cpp.
  MethodType type;

  // "<service>/<method>"
  std::string fullyQualifiedMethod() const { return service.fullyQualifiedService + "/" + method; }
  // The request path that HTTP/2 carries and the router looks up.
  std::string path() const { return "/" + fullyQualifiedMethod(); }

  // All three fields count, so the same path with another call kind compares unequal, although the
  // router would treat both as one route.
  friend bool operator==(const MethodDescriptor&, const MethodDescriptor&) = default;
};

// Being inline, this is one object for the whole program, however many source files include the
// header. It stands before everything that copies it, because these constants are initialized in
// the order of their definitions.
inline const ServiceDescriptor com_veduv_vantrel_sandbox_v3_SandboxContext{
    "com.veduv.vantrel.sandbox.v3.SandboxContext"};
// A copy, not an alias, equal to the object above by value. The method structs read it while they
// are being initialized, so it must stay above Method.
inline const ServiceDescriptor descriptor = com_veduv_vantrel_sandbox_v3_SandboxContext;

// Serves as a scope: each nested struct carries one descriptor, and the vector at the end copies
// them all. A new method needs a struct here, an entry in that vector and a route call in
// StreamingServiceProtocol::registerMethods; the three are kept in step by hand.
struct Method {
  struct Mount {
    // The namespace qualifier is needed: inside the struct a plain "descriptor" would name the
    // member being initialized. The path built from this entry is
    // "/com.veduv.vantrel.sandbox.v3.SandboxContext/Mount".
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Mount", MethodType::unary};
  };
  struct Umount {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Umount", MethodType::unary};
  };
  struct Setenv {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Setenv", MethodType::unary};
  };
  struct Getenv {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Getenv", MethodType::unary};
  };
  struct Mkdir {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Mkdir", MethodType::unary};
  };
  struct Sysctl {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Sysctl", MethodType::unary};
  };
  struct SetTime {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "SetTime", MethodType::unary};
  };
  struct SetupEmulator {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "SetupEmulator",
                                                    MethodType::unary};
  };
  struct WriteFile {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "WriteFile",
                                                    MethodType::unary};
  };
  // The only server-streaming entry; the other 29 are unary. One request may be answered by many
  // messages, so ServiceProtocol::copy passes a stream on instead of wrapping a single response.
  struct Copy {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Copy",
                                                    MethodType::serverStreaming};
  };
  struct Stat {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Stat", MethodType::unary};
  };
  struct FilesystemOperation {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "FilesystemOperation",
                                                    MethodType::unary};
  };
  // Like its neighbours, this fixes only the wire name and the call kind. The request and response
  // types are bound to it when registerMethods passes the matching member function to route.
  struct CreateProcess {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "CreateProcess",
                                                    MethodType::unary};
  };
  struct DeleteProcess {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "DeleteProcess",
                                                    MethodType::unary};
  };
  struct StartProcess {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "StartProcess",
                                                    MethodType::unary};
  };
  struct KillProcess {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "KillProcess",
                                                    MethodType::unary};
  };
  struct WaitProcess {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "WaitProcess",
                                                    MethodType::unary};
  };
  struct ResizeProcess {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "ResizeProcess",
                                                    MethodType::unary};
  };
  // With all methods registered this one comes first in Router::methods(), because the router's
  // map sorts by path; the declaration order survives only in the descriptors vector.
  struct CloseProcessStdin {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "CloseProcessStdin",
                                                    MethodType::unary};
  };
  struct ContainerStatistics {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "ContainerStatistics",
                                                    MethodType::unary};
  };
  struct ProxyVsock {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "ProxyVsock",
                                                    MethodType::unary};
  };
  struct StopVsockProxy {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "StopVsockProxy",
                                                    MethodType::unary};
  };
  // Only the string literal reaches the wire. Renaming the struct alone changes the C++ references
  // to it, not the request path.
  struct IpLinkSet {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "IpLinkSet",
                                                    MethodType::unary};
  };
  struct IpAddrAdd {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "IpAddrAdd",
                                                    MethodType::unary};
  };
  struct IpRouteAddLink {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "IpRouteAddLink",
                                                    MethodType::unary};
  };
  struct IpRouteAddDefault {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "IpRouteAddDefault",
                                                    MethodType::unary};
  };
  struct ConfigureDns {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "ConfigureDns",
                                                    MethodType::unary};
  };
  struct ConfigureHosts {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "ConfigureHosts",
                                                    MethodType::unary};
  };
  struct Sync {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Sync", MethodType::unary};
  };
  // The vector that follows must stay below the last nested struct, so that every descriptor is
  // initialized before it is copied into the list.
  struct Kill {
    static inline const MethodDescriptor descriptor{SandboxContext::descriptor, "Kill", MethodType::unary};
  };

  // In declaration order, Mount first and Kill last.
  static inline const std::vector<MethodDescriptor> descriptors{Mount::descriptor,
                                                                Umount::descriptor,
                                                                Setenv::descriptor,
                                                                Getenv::descriptor,
                                                                Mkdir::descriptor,
                                                                Sysctl::descriptor,
                                                                SetTime::descriptor,
                                                                SetupEmulator::descriptor,
                                                                WriteFile::descriptor,
                                                                Copy::descriptor,
                                                                Stat::descriptor,
                                                                FilesystemOperation::descriptor,
                                                                CreateProcess::descriptor,
                                                                DeleteProcess::descriptor,
                                                                StartProcess::descriptor,
                                                                KillProcess::descriptor,
                                                                WaitProcess::descriptor,
                                                                ResizeProcess::descriptor,
                                                                CloseProcessStdin::descriptor,
                                                                ContainerStatistics::descriptor,
                                                                ProxyVsock::descriptor,
                                                                StopVsockProxy::descriptor,
                                                                IpLinkSet::descriptor,
                                                                IpAddrAdd::descriptor,
                                                                IpRouteAddLink::descriptor,
                                                                IpRouteAddDefault::descriptor,
                                                                ConfigureDns::descriptor,
                                                                ConfigureHosts::descriptor,
                                                                Sync::descriptor,
                                                                Kill::descriptor};
};

}  // namespace Vantrel::SandboxContext
