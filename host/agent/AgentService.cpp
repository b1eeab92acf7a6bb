/*
 * Turns each guest-agent request into calls on the agent's helpers for mounts, files, processes,
 * relays, network and statistics. Most handlers do their work inside serve, which logs a failure
 * and throws it on as the call's status; copy, sync and kill go without it. The process calls and
 * the statistics share processes_, where a process is named by its id and an optional container
 * id. Relays are likewise started and stopped by id through relays_. Handlers with nothing to
 * report return an empty response, so success shows only in the absence of an exception.
 */
#include "AgentService.h"

#include <grpcpp/server_context.h>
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

// Runs a call's work; its failure is thrown as the call's status.
void serve(const char* method, const std::function<void()>& work) {
  // The order of the clauses matters: std::system_error derives from std::exception, so after the
  // general clause it would never be mapped and would end as an internal error.
  try {
    work();
  } catch (const RPCError& error) {
    // An RPCError already carries its status and passes on unchanged.
    spdlog::debug("{}: {}", method, error.description());
    throw;
  } catch (const std::system_error& error) {
    try {
      // An exception thrown inside a catch clause is not seen by the clauses beside it, so the
      // mapped error needs its own try to be logged before it leaves.
      rethrowAsStatus(error);
    } catch (const RPCError& mapped) {
      spdlog::debug("{}: {}", method, mapped.description());
      throw;
    }
  } catch (const std::exception& error) {
    // Failures without a status of their own are logged as warnings, above the debug level of the
    // expected ones, and their text goes to the caller.
    spdlog::warn("{}: {}", method, error.what());
    throw RPCError(StatusCode::internalError, error.what());
  }
}

// Protobuf reads an unset field as its default value, so only the presence flag can tell that no
// container was named.
std::optional<std::string> containerOf(bool has, const std::string& value) {
  return has ? std::optional<std::string>(value) : std::nullopt;
}

// The nanoseconds of a file time stay below 1,000,000,000 and so fit the 32-bit field.
google::protobuf::Timestamp timestamp(const struct timespec& time) {
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(time.tv_sec);
  stamp.set_nanos(static_cast<std::int32_t>(time.tv_nsec));
  return stamp;
}

}  // namespace

proto::MountResponse AgentService::mount(const proto::MountRequest& request, ServerContext&) {
  serve("Mount", [&] {
    // runAgent passes a null host when there is no host service; the agent then mounts disks
    // itself. The options are copied out of the repeated field into the helper's own container.
    mountInGuest(host_, request.type(), request.source(), request.destination(),
                 {request.options().begin(), request.options().end()});
  });
  return {};
}

proto::UmountResponse AgentService::umount(const proto::UmountRequest& request, ServerContext&) {
  serve("Umount", [&] { unmountInGuest(request.path(), request.flags()); });
  return {};
}

proto::SetenvResponse AgentService::setenv(const proto::SetenvRequest& request, ServerContext&) {
  serve("Setenv", [&] { environment_.set(request.key(), request.value()); });
  return {};
}

proto::GetenvResponse AgentService::getenv(const proto::GetenvRequest& request, ServerContext&) {
  proto::GetenvResponse response;
  serve("Getenv", [&] {
    // An unknown name is not an error: the response goes back without a value set.
    if (const auto value = environment_.get(request.key())) response.set_value(*value);
  });
  return response;
}

proto::MkdirResponse AgentService::mkdir(const proto::MkdirRequest& request, ServerContext&) {
  // The mask keeps the permission, set-id and sticky bits and drops file type bits: 040755 becomes
  // 0755, while 01777 stays as it is.
  serve("Mkdir", [&] { makeDirectory(request.path(), request.all(), request.perms() & 07777); });
  return {};
}

proto::SysctlResponse AgentService::sysctl(const proto::SysctlRequest& request, ServerContext&) {
  serve("Sysctl", [&] {
    // The settings are a protobuf map, whose iteration order is unspecified, so they must not
    // depend on one another. If one throws, those applied before it remain in force.
    for (const auto& [name, value] : request.settings()) setKernelParameter(name, value);
  });
  return {};
}

proto::SetTimeResponse AgentService::setTime(const proto::SetTimeRequest& request, ServerContext&) {
  serve("SetTime", [&] { setClock(request.sec(), request.usec()); });
  return {};
}

proto::SetupEmulatorResponse AgentService::setupEmulator(const proto::SetupEmulatorRequest& request,
                                                         ServerContext&) {
  serve("SetupEmulator", [&] {
    // The fields are matched by position, so this order has to follow the declaration of the type
    // being filled.
    registerEmulator({request.binary_path(), request.name(), request.type(), request.offset(),
                      request.magic(), request.mask(), request.flags()});
  });
  return {};
}

proto::WriteFileResponse AgentService::writeFile(const proto::WriteFileRequest& request, ServerContext&) {
  serve("WriteFile", [&] {
    const auto& flags = request.flags();
    // The three flags are passed by position and are all booleans; swapping two would still
    // compile. The path is converted inside the work, so an exception from it is mapped as well.
    writeGuestFile(GuestPath(request.path()), request.data(),
                   {flags.create_parent_dirs(), flags.append(), flags.create_if_missing()},
                   request.mode() & 07777);
  });
  return {};
}

void AgentService::copy(const proto::CopyRequest& request, ResponseWriter<proto::CopyResponse>& writer,
                        ServerContext&) {
  // Runs outside serve, so an exception from runCopy leaves as it was thrown. The callback holds
  // the writer by reference and is valid only during this call; each response is written as it is
  // produced.
  runCopy(endpoint_, request, [&](const proto::CopyResponse& response) { writer.write(response); });
}

proto::StatResponse AgentService::stat(const proto::StatRequest& request, ServerContext&) {
  proto::StatResponse response;
  serve("Stat", [&] {
    const auto status = statGuestPath(GuestPath(request.path()));
    auto& stat = *response.mutable_stat();
    stat.set_dev(status.st_dev);
    stat.set_ino(status.st_ino);
    // The full mode with its file type bits, unlike the masked modes that Mkdir and WriteFile
    // take.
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
  return response;
}

proto::FilesystemOperationResponse AgentService::filesystemOperation(
    const proto::FilesystemOperationRequest& request, ServerContext&) {
  proto::FilesystemOperationResponse response;
  serve("FilesystemOperation", [&] {
    // The request's oneof selects the operation. Freeze and thaw discard the helper's result; only
    // trim puts one into the response.
    switch (request.operation_case()) {
      case proto::FilesystemOperationRequest::kFreeze:
        controlFilesystem(host_, request.path(), FilesystemControl::freeze);
        break;
      case proto::FilesystemOperationRequest::kThaw:
        controlFilesystem(host_, request.path(), FilesystemControl::thaw);
        break;
      case proto::FilesystemOperationRequest::kTrim:
        response.mutable_trim()->set_trimmed_bytes(
            controlFilesystem(host_, request.path(), FilesystemControl::trim));
        break;
      default:
        // Reached when the request sets no operation. As an RPCError it passes serve unchanged, so
        // the caller sees an invalid argument and not an internal error.
        throw RPCError(StatusCode::invalidArgument, "no filesystem operation chosen");
    }
  });
  return response;
}

proto::CreateProcessResponse AgentService::createProcess(const proto::CreateProcessRequest& request,
                                                         ServerContext&) {
  serve("CreateProcess", [&] { processes_.create(request); });
  return {};
}

proto::DeleteProcessResponse AgentService::deleteProcess(const proto::DeleteProcessRequest& request,
                                                         ServerContext&) {
  serve("DeleteProcess", [&] {
    processes_.remove(request.id(), containerOf(request.has_containerid(), request.containerid()));
  });
  return {};
}

proto::StartProcessResponse AgentService::startProcess(const proto::StartProcessRequest& request,
                                                       ServerContext&) {
  proto::StartProcessResponse response;
  serve("StartProcess", [&] {
    // The pid is set only if start returns; on an exception the response is dropped with the call.
    response.set_pid(
        processes_.start(request.id(), containerOf(request.has_containerid(), request.containerid())));
  });
  return response;
}

proto::KillProcessResponse AgentService::killProcess(const proto::KillProcessRequest& request,
                                                     ServerContext&) {
  serve("KillProcess", [&] {
    processes_.signal(request.id(), containerOf(request.has_containerid(), request.containerid()),
                      request.signal());
  });
  return {};
}

proto::WaitProcessResponse AgentService::waitProcess(const proto::WaitProcessRequest& request,
                                                     ServerContext& context) {
  proto::WaitProcessResponse response;
  serve("WaitProcess", [&] {
    // Holds the calling thread until the wait ends. The predicate lets the wait notice that the
    // client has cancelled; it refers to the context, which outlives this call.
    const auto exit =
        processes_.wait(request.id(), containerOf(request.has_containerid(), request.containerid()),
                        [&] { return context.IsCancelled(); });
    // No exit value means the predicate ended the wait, so there is no exit code to report.
    if (!exit) throw RPCError(StatusCode::cancelled, "the wait was cancelled");
    response.set_exitcode(exit->code);
    // The exit time is split into whole seconds and the rest: 12.345 s after the epoch gives 12
    // seconds and 345,000,000 nanoseconds.
    const auto sinceEpoch = exit->at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    response.mutable_exited_at()->set_seconds(seconds.count());
    response.mutable_exited_at()->set_nanos(static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()));
  });
  return response;
}

proto::ResizeProcessResponse AgentService::resizeProcess(const proto::ResizeProcessRequest& request,
                                                         ServerContext&) {
  serve("ResizeProcess", [&] {
    // Rows come before columns; both are numbers, so a swap would go unnoticed by the compiler.
    processes_.resize(request.id(), containerOf(request.has_containerid(), request.containerid()),
                      request.rows(), request.columns());
  });
  return {};
}

proto::CloseProcessStdinResponse AgentService::closeProcessStdin(
    const proto::CloseProcessStdinRequest& request, ServerContext&) {
  serve("CloseProcessStdin", [&] {
    processes_.closeInput(request.id(), containerOf(request.has_containerid(), request.containerid()));
  });
  return {};
}

proto::ContainerStatisticsResponse AgentService::containerStatistics(
    const proto::ContainerStatisticsRequest& request, ServerContext&) {
  proto::ContainerStatisticsResponse response;
  serve("ContainerStatistics", [&] {
    // The set drops categories named twice. Protobuf yields repeated enum values as plain
    // integers, hence the cast.
    std::set<proto::StatCategory> categories;
    for (const auto category : request.categories())
      categories.insert(static_cast<proto::StatCategory>(category));
    const std::vector<std::string> ids(request.container_ids().begin(), request.container_ids().end());
    // Containers are sampled one after another, so their figures are not from the same instant. If
    // one sample throws, the whole call fails and no partial list is returned.
    for (const auto& container : processes_.containers(ids))
      *response.add_containers() = sampleContainer(cgroups_, container, categories);
  });
  return response;
}

proto::ProxyVsockResponse AgentService::proxyVsock(const proto::ProxyVsockRequest& request, ServerContext&) {
  serve("ProxyVsock", [&] {
    // Any action other than OUT_OF counts as into. The permissions stay absent when the request
    // has none, which keeps that case apart from an explicit 0.
    relays_.start(request.id(),
                  request.action() == proto::ProxyVsockRequest::OUT_OF ? SocketRelays::Direction::outOf
                                                                       : SocketRelays::Direction::into,
                  request.vsock_port(), request.guestpath(),
                  request.has_guestsocketpermissions()
                      ? std::optional<std::uint32_t>(request.guestsocketpermissions())
                      : std::nullopt);
  });
  return {};
}

proto::StopVsockProxyResponse AgentService::stopVsockProxy(const proto::StopVsockProxyRequest& request,
                                                           ServerContext&) {
  // Takes the id under which ProxyVsock started the relay.
  serve("StopVsockProxy", [&] { relays_.stop(request.id()); });
  return {};
}

proto::IpLinkSetResponse AgentService::ipLinkSet(const proto::IpLinkSetRequest& request, ServerContext&) {
  // This and the network handlers below pass the whole request to their helper and add only the
  // logging and mapping of failures.
  serve("IpLinkSet", [&] { setLink(request); });
  return {};
}

proto::IpAddrAddResponse AgentService::ipAddrAdd(const proto::IpAddrAddRequest& request, ServerContext&) {
  serve("IpAddrAdd", [&] { addAddresses(request); });
  return {};
}

proto::IpRouteAddLinkResponse AgentService::ipRouteAddLink(const proto::IpRouteAddLinkRequest& request,
                                                           ServerContext&) {
  serve("IpRouteAddLink", [&] { addLinkRoutes(request); });
  return {};
}

proto::IpRouteAddDefaultResponse AgentService::ipRouteAddDefault(
    const proto::IpRouteAddDefaultRequest& request, ServerContext&) {
  serve("IpRouteAddDefault", [&] { addDefaultRoutes(request); });
  return {};
}

proto::ConfigureDnsResponse AgentService::configureDns(const proto::ConfigureDnsRequest& request,
                                                       ServerContext&) {
  serve("ConfigureDns", [&] { writeResolverFile(request); });
  return {};
}

proto::ConfigureHostsResponse AgentService::configureHosts(const proto::ConfigureHostsRequest& request,
                                                           ServerContext&) {
  serve("ConfigureHosts", [&] { writeHostsFile(request); });
  return {};
}

// The C library's sync returns nothing, so there is no failure to map and no need for serve.
proto::SyncResponse AgentService::sync(const proto::SyncRequest&, ServerContext&) {
  ::sync();
  return {};
}

proto::KillResponse AgentService::kill(const proto::KillRequest& request, ServerContext&) {
  proto::KillResponse response;
  // As the guest's first process, pid -1 reaches every other process of the guest.
  const int result = ::kill(request.pid(), request.signal());
  // A failure is part of the response, not the call's status: an unknown pid gives -3 (ESRCH) in a
  // call that itself succeeds. errno must be read before any other call can change it.
  response.set_result(result == 0 ? 0 : -errno);
  return response;
}

}  // namespace agent
