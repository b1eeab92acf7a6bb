// The guest-agent service: each call does its work in the guest and answers
// with its response or the status of its failure.
#pragma once

#include "Cgroups.h"
#include "Processes.h"
#include "SocketRelays.h"
#include "SystemCalls.h"
#include "Vantrel/SandboxContext/SandboxContext.grpc.pb.h"
#include "vsock/GuestEndpoint.h"

namespace agent {

namespace proto = com::veduv::vantrel::sandbox::v3;

class AgentService final : public proto::SandboxContext::Service {
 public:
  AgentService(vsock::GuestEndpoint& endpoint, const CgroupLayout& cgroups, AgentEnvironment& environment,
               ProcessServices processes)
      : endpoint_(endpoint),
        cgroups_(cgroups),
        environment_(environment),
        processes_(std::move(processes)),
        relays_(endpoint) {}

  grpc::Status Mount(grpc::ServerContext*, const proto::MountRequest*, proto::MountResponse*) override;
  grpc::Status Umount(grpc::ServerContext*, const proto::UmountRequest*, proto::UmountResponse*) override;
  grpc::Status Setenv(grpc::ServerContext*, const proto::SetenvRequest*, proto::SetenvResponse*) override;
  grpc::Status Getenv(grpc::ServerContext*, const proto::GetenvRequest*, proto::GetenvResponse*) override;
  grpc::Status Mkdir(grpc::ServerContext*, const proto::MkdirRequest*, proto::MkdirResponse*) override;
  grpc::Status Sysctl(grpc::ServerContext*, const proto::SysctlRequest*, proto::SysctlResponse*) override;
  grpc::Status SetTime(grpc::ServerContext*, const proto::SetTimeRequest*, proto::SetTimeResponse*) override;
  grpc::Status SetupEmulator(grpc::ServerContext*, const proto::SetupEmulatorRequest*,
                             proto::SetupEmulatorResponse*) override;
  grpc::Status WriteFile(grpc::ServerContext*, const proto::WriteFileRequest*,
                         proto::WriteFileResponse*) override;
  grpc::Status Copy(grpc::ServerContext*, const proto::CopyRequest*,
                    grpc::ServerWriter<proto::CopyResponse>*) override;
  grpc::Status Stat(grpc::ServerContext*, const proto::StatRequest*, proto::StatResponse*) override;
  grpc::Status FilesystemOperation(grpc::ServerContext*, const proto::FilesystemOperationRequest*,
                                   proto::FilesystemOperationResponse*) override;
  grpc::Status CreateProcess(grpc::ServerContext*, const proto::CreateProcessRequest*,
                             proto::CreateProcessResponse*) override;
  grpc::Status DeleteProcess(grpc::ServerContext*, const proto::DeleteProcessRequest*,
                             proto::DeleteProcessResponse*) override;
  grpc::Status StartProcess(grpc::ServerContext*, const proto::StartProcessRequest*,
                            proto::StartProcessResponse*) override;
  grpc::Status KillProcess(grpc::ServerContext*, const proto::KillProcessRequest*,
                           proto::KillProcessResponse*) override;
  grpc::Status WaitProcess(grpc::ServerContext*, const proto::WaitProcessRequest*,
                           proto::WaitProcessResponse*) override;
  grpc::Status ResizeProcess(grpc::ServerContext*, const proto::ResizeProcessRequest*,
                             proto::ResizeProcessResponse*) override;
  grpc::Status CloseProcessStdin(grpc::ServerContext*, const proto::CloseProcessStdinRequest*,
                                 proto::CloseProcessStdinResponse*) override;
  grpc::Status ContainerStatistics(grpc::ServerContext*, const proto::ContainerStatisticsRequest*,
                                   proto::ContainerStatisticsResponse*) override;
  grpc::Status ProxyVsock(grpc::ServerContext*, const proto::ProxyVsockRequest*,
                          proto::ProxyVsockResponse*) override;
  grpc::Status StopVsockProxy(grpc::ServerContext*, const proto::StopVsockProxyRequest*,
                              proto::StopVsockProxyResponse*) override;
  grpc::Status IpLinkSet(grpc::ServerContext*, const proto::IpLinkSetRequest*,
                         proto::IpLinkSetResponse*) override;
  grpc::Status IpAddrAdd(grpc::ServerContext*, const proto::IpAddrAddRequest*,
                         proto::IpAddrAddResponse*) override;
  grpc::Status IpRouteAddLink(grpc::ServerContext*, const proto::IpRouteAddLinkRequest*,
                              proto::IpRouteAddLinkResponse*) override;
  grpc::Status IpRouteAddDefault(grpc::ServerContext*, const proto::IpRouteAddDefaultRequest*,
                                 proto::IpRouteAddDefaultResponse*) override;
  grpc::Status ConfigureDns(grpc::ServerContext*, const proto::ConfigureDnsRequest*,
                            proto::ConfigureDnsResponse*) override;
  grpc::Status ConfigureHosts(grpc::ServerContext*, const proto::ConfigureHostsRequest*,
                              proto::ConfigureHostsResponse*) override;
  grpc::Status Sync(grpc::ServerContext*, const proto::SyncRequest*, proto::SyncResponse*) override;
  grpc::Status Kill(grpc::ServerContext*, const proto::KillRequest*, proto::KillResponse*) override;

 private:
  vsock::GuestEndpoint& endpoint_;
  const CgroupLayout& cgroups_;
  AgentEnvironment& environment_;
  ProcessTable processes_;
  SocketRelays relays_;
};

}  // namespace agent
