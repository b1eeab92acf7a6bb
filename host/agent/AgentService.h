// The guest-agent service: each call does its work in the guest and answers
// with its response, or throws the status of its failure as an RPCError.
#pragma once

#include "Cgroups.h"
#include "Processes.h"
#include "SocketRelays.h"
#include "SystemCalls.h"
#include "Vantrel/SandboxContext/ServiceProtocols.h"
#include "vsock/GuestEndpoint.h"
#include "vsock/HostService.h"

namespace agent {

namespace proto = com::veduv::vantrel::sandbox::v3;

using Vantrel::SandboxContext::ResponseWriter;
using Vantrel::SandboxContext::ServerContext;

// Lives in a shared_ptr: the router's handlers share it.
class AgentService final : public Vantrel::SandboxContext::SimpleServiceProtocol {
 public:
  // `host`: the sandbox's host service, none outside a sandbox.
  AgentService(vsock::GuestEndpoint& endpoint, vsock::HostServiceClient* host, const CgroupLayout& cgroups,
               AgentEnvironment& environment, ProcessServices processes)
      : endpoint_(endpoint),
        host_(host),
        cgroups_(cgroups),
        environment_(environment),
        processes_(std::move(processes)),
        relays_(endpoint) {}

  // The declarations from here on repeat the protocol's signatures, and override turns any drift
  // from SimpleServiceProtocol into a compile error. Requests arrive as const references and
  // responses go back by value, so whatever must outlast a call has to go into a field or into the
  // guest itself.
  proto::MountResponse mount(const proto::MountRequest& request, ServerContext& context) override;
  proto::UmountResponse umount(const proto::UmountRequest& request, ServerContext& context) override;
  proto::SetenvResponse setenv(const proto::SetenvRequest& request, ServerContext& context) override;
  proto::GetenvResponse getenv(const proto::GetenvRequest& request, ServerContext& context) override;
  proto::MkdirResponse mkdir(const proto::MkdirRequest& request, ServerContext& context) override;
  proto::SysctlResponse sysctl(const proto::SysctlRequest& request, ServerContext& context) override;
  proto::SetTimeResponse setTime(const proto::SetTimeRequest& request, ServerContext& context) override;
  proto::SetupEmulatorResponse setupEmulator(const proto::SetupEmulatorRequest& request,
                                             ServerContext& context) override;
  proto::WriteFileResponse writeFile(const proto::WriteFileRequest& request, ServerContext& context) override;
  // Unlike its neighbours, this call returns nothing: its responses go out through the writer, so
  // one request can have several. A failure can therefore come after some of them have been
  // written.
  void copy(const proto::CopyRequest& request, ResponseWriter<proto::CopyResponse>& writer,
            ServerContext& context) override;
  proto::StatResponse stat(const proto::StatRequest& request, ServerContext& context) override;
  proto::FilesystemOperationResponse filesystemOperation(const proto::FilesystemOperationRequest& request,
                                                         ServerContext& context) override;
  // Creating and starting are separate steps. A BuiltinProcess, for one, is cloned, put in its
  // groups and set up by its constructor, then held until start() sends it the word to go on.
  proto::CreateProcessResponse createProcess(const proto::CreateProcessRequest& request,
                                             ServerContext& context) override;
  // Dropping a BuiltinProcess that nobody has waited for kills it with SIGKILL and makes the
  // reaper forget its pid, so its exit status is lost.
  proto::DeleteProcessResponse deleteProcess(const proto::DeleteProcessRequest& request,
                                             ServerContext& context) override;
  // With a BuiltinProcess this step works once: start() closes the control socket after the
  // answer, whether the exec succeeded or failed.
  proto::StartProcessResponse startProcess(const proto::StartProcessRequest& request,
                                           ServerContext& context) override;
  // BuiltinProcess::signal goes through a pidfd, so a reused pid cannot be hit. It reports a
  // process that has ended as notFound and other failures as invalidArgument.
  proto::KillProcessResponse killProcess(const proto::KillProcessRequest& request,
                                         ServerContext& context) override;
  proto::WaitProcessResponse waitProcess(const proto::WaitProcessRequest& request,
                                         ServerContext& context) override;
  proto::ResizeProcessResponse resizeProcess(const proto::ResizeProcessRequest& request,
                                             ServerContext& context) override;
  proto::CloseProcessStdinResponse closeProcessStdin(const proto::CloseProcessStdinRequest& request,
                                                     ServerContext& context) override;
  proto::ContainerStatisticsResponse containerStatistics(const proto::ContainerStatisticsRequest& request,
                                                         ServerContext& context) override;
  proto::ProxyVsockResponse proxyVsock(const proto::ProxyVsockRequest& request,
                                       ServerContext& context) override;
  proto::StopVsockProxyResponse stopVsockProxy(const proto::StopVsockProxyRequest& request,
                                               ServerContext& context) override;
  proto::IpLinkSetResponse ipLinkSet(const proto::IpLinkSetRequest& request, ServerContext& context) override;
  proto::IpAddrAddResponse ipAddrAdd(const proto::IpAddrAddRequest& request, ServerContext& context) override;
  proto::IpRouteAddLinkResponse ipRouteAddLink(const proto::IpRouteAddLinkRequest& request,
                                               ServerContext& context) override;
  proto::IpRouteAddDefaultResponse ipRouteAddDefault(const proto::IpRouteAddDefaultRequest& request,
                                                     ServerContext& context) override;
  proto::ConfigureDnsResponse configureDns(const proto::ConfigureDnsRequest& request,
                                           ServerContext& context) override;
  proto::ConfigureHostsResponse configureHosts(const proto::ConfigureHostsRequest& request,
                                               ServerContext& context) override;
  proto::SyncResponse sync(const proto::SyncRequest& request, ServerContext& context) override;
  proto::KillResponse kill(const proto::KillRequest& request, ServerContext& context) override;

 private:
  // Not owned, like the three fields after it: what they refer to must outlive the service. The
  // constructor hands the same endpoint to relays_.
  vsock::GuestEndpoint& endpoint_;
  // Null outside a sandbox, so test it before use.
  vsock::HostServiceClient* host_;
  // ContainerGroups also keeps a reference to the layout it is given, so the layout has to outlive
  // the containers' groups too.
  const CgroupLayout& cgroups_;
  // Held by a non-const reference: a change made through it is seen by everyone else who holds the
  // same environment.
  AgentEnvironment& environment_;
  // Takes over the ProcessServices moved in by the constructor, whose parameter is spent
  // afterwards.
  ProcessTable processes_;
  // Declared last, so it is built after the process table and destroyed before it. Moving this
  // line changes that order.
  SocketRelays relays_;
};

}  // namespace agent
