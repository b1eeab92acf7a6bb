#include "AgentService.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "CopyCall.h"
#include "FileCalls.h"
#include "GuestPath.h"
#include "NetworkCalls.h"
#include "Statistics.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

namespace {

// Runs a call's work; its failure becomes the call's status.
grpc::Status serve(const char* method, const std::function<void()>& work) {
  try {
    work();
    return grpc::Status::OK;
  } catch (const RPCError& error) {
    spdlog::debug("{}: {}", method, error.description());
    return grpc::Status(static_cast<grpc::StatusCode>(error.code()), error.message());
  } catch (const std::system_error& error) {
    try {
      rethrowAsStatus(error);
    } catch (const RPCError& mapped) {
      spdlog::debug("{}: {}", method, mapped.description());
      return grpc::Status(static_cast<grpc::StatusCode>(mapped.code()), mapped.message());
    }
  } catch (const std::exception& error) {
    spdlog::warn("{}: {}", method, error.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, error.what());
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "unreachable");
}

std::optional<std::string> containerOf(bool has, const std::string& value) {
  return has ? std::optional<std::string>(value) : std::nullopt;
}

google::protobuf::Timestamp timestamp(const struct timespec& time) {
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(time.tv_sec);
  stamp.set_nanos(static_cast<std::int32_t>(time.tv_nsec));
  return stamp;
}

}  // namespace

grpc::Status AgentService::Mount(grpc::ServerContext*, const proto::MountRequest* request,
                                 proto::MountResponse*) {
  return serve("Mount", [&] {
    mountInGuest(request->type(), request->source(), request->destination(),
                 {request->options().begin(), request->options().end()});
  });
}

grpc::Status AgentService::Umount(grpc::ServerContext*, const proto::UmountRequest* request,
                                  proto::UmountResponse*) {
  return serve("Umount", [&] { unmountInGuest(request->path(), request->flags()); });
}

grpc::Status AgentService::Setenv(grpc::ServerContext*, const proto::SetenvRequest* request,
                                  proto::SetenvResponse*) {
  return serve("Setenv", [&] { environment_.set(request->key(), request->value()); });
}

grpc::Status AgentService::Getenv(grpc::ServerContext*, const proto::GetenvRequest* request,
                                  proto::GetenvResponse* response) {
  return serve("Getenv", [&] {
    if (const auto value = environment_.get(request->key())) response->set_value(*value);
  });
}

grpc::Status AgentService::Mkdir(grpc::ServerContext*, const proto::MkdirRequest* request,
                                 proto::MkdirResponse*) {
  return serve("Mkdir", [&] { makeDirectory(request->path(), request->all(), request->perms() & 07777); });
}

grpc::Status AgentService::Sysctl(grpc::ServerContext*, const proto::SysctlRequest* request,
                                  proto::SysctlResponse*) {
  return serve("Sysctl", [&] {
    for (const auto& [name, value] : request->settings()) setKernelParameter(name, value);
  });
}

grpc::Status AgentService::SetTime(grpc::ServerContext*, const proto::SetTimeRequest* request,
                                   proto::SetTimeResponse*) {
  return serve("SetTime", [&] { setClock(request->sec(), request->usec()); });
}

grpc::Status AgentService::SetupEmulator(grpc::ServerContext*, const proto::SetupEmulatorRequest* request,
                                         proto::SetupEmulatorResponse*) {
  return serve("SetupEmulator", [&] {
    registerEmulator({request->binary_path(), request->name(), request->type(), request->offset(),
                      request->magic(), request->mask(), request->flags()});
  });
}

grpc::Status AgentService::WriteFile(grpc::ServerContext*, const proto::WriteFileRequest* request,
                                     proto::WriteFileResponse*) {
  return serve("WriteFile", [&] {
    const auto& flags = request->flags();
    writeGuestFile(GuestPath(request->path()), request->data(),
                   {flags.create_parent_dirs(), flags.append(), flags.create_if_missing()},
                   request->mode() & 07777);
  });
}

grpc::Status AgentService::Copy(grpc::ServerContext*, const proto::CopyRequest* request,
                                grpc::ServerWriter<proto::CopyResponse>* writer) {
  runCopy(endpoint_, *request, [&](const proto::CopyResponse& response) { writer->Write(response); });
  return grpc::Status::OK;
}

grpc::Status AgentService::Stat(grpc::ServerContext*, const proto::StatRequest* request,
                                proto::StatResponse* response) {
  return serve("Stat", [&] {
    const auto status = statGuestPath(GuestPath(request->path()));
    auto& stat = *response->mutable_stat();
    stat.set_dev(status.st_dev);
    stat.set_ino(status.st_ino);
    stat.set_mode(status.st_mode);
    stat.set_nlink(status.st_nlink);
    stat.set_uid(status.st_uid);
    stat.set_gid(status.st_gid);
    stat.set_rdev(status.st_rdev);
    stat.set_size(status.st_size);
    stat.set_blksize(status.st_blksize);
    stat.set_blocks(status.st_blocks);
    *stat.mutable_atime() = timestamp(status.st_atim);
    *stat.mutable_mtime() = timestamp(status.st_mtim);
    *stat.mutable_ctime() = timestamp(status.st_ctim);
  });
}

grpc::Status AgentService::FilesystemOperation(grpc::ServerContext*,
                                               const proto::FilesystemOperationRequest* request,
                                               proto::FilesystemOperationResponse* response) {
  return serve("FilesystemOperation", [&] {
    switch (request->operation_case()) {
      case proto::FilesystemOperationRequest::kFreeze:
        controlFilesystem(request->path(), FilesystemControl::freeze);
        break;
      case proto::FilesystemOperationRequest::kThaw:
        controlFilesystem(request->path(), FilesystemControl::thaw);
        break;
      case proto::FilesystemOperationRequest::kTrim:
        response->mutable_trim()->set_trimmed_bytes(
            controlFilesystem(request->path(), FilesystemControl::trim));
        break;
      default:
        throw RPCError(StatusCode::invalidArgument, "no filesystem operation chosen");
    }
  });
}

grpc::Status AgentService::CreateProcess(grpc::ServerContext*, const proto::CreateProcessRequest* request,
                                         proto::CreateProcessResponse*) {
  return serve("CreateProcess", [&] { processes_.create(*request); });
}

grpc::Status AgentService::DeleteProcess(grpc::ServerContext*, const proto::DeleteProcessRequest* request,
                                         proto::DeleteProcessResponse*) {
  return serve("DeleteProcess", [&] {
    processes_.remove(request->id(), containerOf(request->has_containerid(), request->containerid()));
  });
}

grpc::Status AgentService::StartProcess(grpc::ServerContext*, const proto::StartProcessRequest* request,
                                        proto::StartProcessResponse* response) {
  return serve("StartProcess", [&] {
    response->set_pid(
        processes_.start(request->id(), containerOf(request->has_containerid(), request->containerid())));
  });
}

grpc::Status AgentService::KillProcess(grpc::ServerContext*, const proto::KillProcessRequest* request,
                                       proto::KillProcessResponse*) {
  return serve("KillProcess", [&] {
    processes_.signal(request->id(), containerOf(request->has_containerid(), request->containerid()),
                      request->signal());
  });
}

grpc::Status AgentService::WaitProcess(grpc::ServerContext* context, const proto::WaitProcessRequest* request,
                                       proto::WaitProcessResponse* response) {
  return serve("WaitProcess", [&] {
    const auto exit =
        processes_.wait(request->id(), containerOf(request->has_containerid(), request->containerid()),
                        [&] { return context->IsCancelled(); });
    if (!exit) throw RPCError(StatusCode::cancelled, "the wait was cancelled");
    response->set_exitcode(exit->code);
    const auto sinceEpoch = exit->at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    response->mutable_exited_at()->set_seconds(seconds.count());
    response->mutable_exited_at()->set_nanos(static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()));
  });
}

grpc::Status AgentService::ResizeProcess(grpc::ServerContext*, const proto::ResizeProcessRequest* request,
                                         proto::ResizeProcessResponse*) {
  return serve("ResizeProcess", [&] {
    processes_.resize(request->id(), containerOf(request->has_containerid(), request->containerid()),
                      request->rows(), request->columns());
  });
}

grpc::Status AgentService::CloseProcessStdin(grpc::ServerContext*,
                                             const proto::CloseProcessStdinRequest* request,
                                             proto::CloseProcessStdinResponse*) {
  return serve("CloseProcessStdin", [&] {
    processes_.closeInput(request->id(), containerOf(request->has_containerid(), request->containerid()));
  });
}

grpc::Status AgentService::ContainerStatistics(grpc::ServerContext*,
                                               const proto::ContainerStatisticsRequest* request,
                                               proto::ContainerStatisticsResponse* response) {
  return serve("ContainerStatistics", [&] {
    std::set<proto::StatCategory> categories;
    for (const auto category : request->categories())
      categories.insert(static_cast<proto::StatCategory>(category));
    const std::vector<std::string> ids(request->container_ids().begin(), request->container_ids().end());
    for (const auto& container : processes_.containers(ids))
      *response->add_containers() = sampleContainer(cgroups_, container, categories);
  });
}

grpc::Status AgentService::ProxyVsock(grpc::ServerContext*, const proto::ProxyVsockRequest* request,
                                      proto::ProxyVsockResponse*) {
  return serve("ProxyVsock", [&] {
    relays_.start(request->id(),
                  request->action() == proto::ProxyVsockRequest::OUT_OF ? SocketRelays::Direction::outOf
                                                                        : SocketRelays::Direction::into,
                  request->vsock_port(), request->guestpath(),
                  request->has_guestsocketpermissions()
                      ? std::optional<std::uint32_t>(request->guestsocketpermissions())
                      : std::nullopt);
  });
}

grpc::Status AgentService::StopVsockProxy(grpc::ServerContext*, const proto::StopVsockProxyRequest* request,
                                          proto::StopVsockProxyResponse*) {
  return serve("StopVsockProxy", [&] { relays_.stop(request->id()); });
}

grpc::Status AgentService::IpLinkSet(grpc::ServerContext*, const proto::IpLinkSetRequest* request,
                                     proto::IpLinkSetResponse*) {
  return serve("IpLinkSet", [&] { setLink(*request); });
}

grpc::Status AgentService::IpAddrAdd(grpc::ServerContext*, const proto::IpAddrAddRequest* request,
                                     proto::IpAddrAddResponse*) {
  return serve("IpAddrAdd", [&] { addAddresses(*request); });
}

grpc::Status AgentService::IpRouteAddLink(grpc::ServerContext*, const proto::IpRouteAddLinkRequest* request,
                                          proto::IpRouteAddLinkResponse*) {
  return serve("IpRouteAddLink", [&] { addLinkRoutes(*request); });
}

grpc::Status AgentService::IpRouteAddDefault(grpc::ServerContext*,
                                             const proto::IpRouteAddDefaultRequest* request,
                                             proto::IpRouteAddDefaultResponse*) {
  return serve("IpRouteAddDefault", [&] { addDefaultRoutes(*request); });
}

grpc::Status AgentService::ConfigureDns(grpc::ServerContext*, const proto::ConfigureDnsRequest* request,
                                        proto::ConfigureDnsResponse*) {
  return serve("ConfigureDns", [&] { writeResolverFile(*request); });
}

grpc::Status AgentService::ConfigureHosts(grpc::ServerContext*, const proto::ConfigureHostsRequest* request,
                                          proto::ConfigureHostsResponse*) {
  return serve("ConfigureHosts", [&] { writeHostsFile(*request); });
}

grpc::Status AgentService::Sync(grpc::ServerContext*, const proto::SyncRequest*, proto::SyncResponse*) {
  ::sync();
  return grpc::Status::OK;
}

grpc::Status AgentService::Kill(grpc::ServerContext*, const proto::KillRequest* request,
                                proto::KillResponse* response) {
  // As the guest's first process, pid -1 reaches every other process of the guest.
  const int result = ::kill(request->pid(), request->signal());
  response->set_result(result == 0 ? 0 : -errno);
  return grpc::Status::OK;
}

}  // namespace agent
