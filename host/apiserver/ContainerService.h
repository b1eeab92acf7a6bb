// The platform's containers: their records and bundles in the container
// store, and everything they do through their runtime services.
//
// A container's directory in the store (<app root>/containers/<id>) holds
// its record, its bundle files, its runtime configuration, its writable
// layer "writable.ext4", and what its runtime service writes there: the
// output log "stdio.log" among it, so that the log outlives this server.
// Its root filesystem is the image's unpacked snapshot, which the images
// service keeps and every container of that image shares: the runtime
// mounts it read-only beneath the writable layer. The runtime service is
// registered at create and ended at delete; a bootstrap after a run starts
// a fresh one, since a service boots its sandbox once.
//
// The record is written before anything is started and after anything has
// stopped, so a server killed at any moment finds, on its next start, every
// container it knew, and recover() settles the ones whose runtime service
// ended in between.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ContainerStats.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/Runtime/Client/RuntimeClient.h"
#include "Vantrel/ExitStatus.h"
#include "Vantrel/Kernel.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/Terminal.h"
#include "apiserver/ContainerNetworking.h"
#include "apiserver/DeletedLayers.h"
#include "apiserver/MachineServiceSender.h"
#include "apiserver/RuntimeServices.h"
#include "apiserver/SpareWritableLayer.h"

namespace apiserver {

class NetworkService;
struct ResourceStores;

class ContainerService : public std::enable_shared_from_this<ContainerService> {
 public:
  using Stdio = RuntimeClient::RuntimeClient::Stdio;

  // The file of a container's directory that the server itself writes.
  static constexpr std::string_view writableLayerName = "writable.ext4";
  // Written by the runtime service into the directory it is started on:
  // the init process's output, and the sandbox's boot log.
  static constexpr std::string_view outputLogName = "stdio.log";
  static constexpr std::string_view bootLogName = "bootlog.log";

  // `defaultInitImage`: the init image of containers created without one.
  ContainerService(ResourceStores& stores, NetworkService& networks, RuntimeServices runtimes,
                   MachineServiceSender machineService, std::string defaultInitImage,
                   std::shared_ptr<ContainerNetworking> networking, ContainerLog::Logger log);

  // Once, before serving: reconnects to the runtime services of the
  // containers stored as running, and marks stopped the ones whose service
  // is gone, sweeping what their sandboxes left.
  void recover();

  // Every container route but "containerList".
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

  // VantrelError: invalidArgument for an invalid id or configuration, and
  // for a share given an owner unless `requester` (the process that asked)
  // is the machine service; exists for an id in use; notFound for a runtime
  // plugin, network, volume or image snapshot that is not there. Nothing is
  // kept on failure.
  void create(ContainerResource::ContainerConfiguration configuration,
              const ContainerResource::ContainerCreateOptions& options, const Vantrel::Kernel& kernel,
              const std::optional<std::string>& initImage,
              const std::optional<std::vector<std::uint8_t>>& runtimeData, pid_t requester);
  // Boots the sandbox; the init process runs once startProcess names the
  // container id. invalidState while it runs.
  void bootstrap(const std::string& id, Stdio stdio, const std::map<std::string, std::string>& dynamicEnv);
  void createProcess(const std::string& id, const std::string& processID,
                     const ContainerResource::ProcessConfiguration& configuration, const Stdio& stdio);
  void startProcess(const std::string& id, const std::string& processID);
  // Returns once the process has exited; the init process's status is kept
  // until the next bootstrap.
  Vantrel::ExitStatus wait(const std::string& id, const std::string& processID);
  // The signal as a name ("KILL", "SIGTERM") or a decimal number.
  void kill(const std::string& id, const std::string& processID, const std::string& signal);
  void resize(const std::string& id, const std::string& processID, VantrelOS::Terminal::Size size);
  // Returns once the container has stopped; one that does not run is left alone.
  void stop(const std::string& id, const ContainerResource::ContainerStopOptions& options);
  // invalidState for a running container unless `force`, which stops it first.
  void delete_(const std::string& id, bool force);
  ContainerResource::ContainerSnapshot state(const std::string& id);
  // The output log, then the boot log, each read from its start.
  std::array<VantrelOS::FileHandle, 2> logs(const std::string& id);
  ContainerResource::ContainerStats stats(const std::string& id);
  // Bytes the container's directory takes on disk (the shared image not counted).
  std::uint64_t diskUsage(const std::string& id);
  void copyIn(const std::string& id, const std::string& source, const std::string& destination,
              std::uint32_t mode, bool createParents);
  void copyOut(const std::string& id, const std::string& source, const std::string& destination,
               bool createParents);
  // A tar archive of the container's filesystem as its processes see it.
  void export_(const std::string& id, const std::filesystem::path& archive);
  VantrelOS::FileHandle dial(const std::string& id, std::uint32_t port);
  // A process of the container has exited; for its init process the
  // container is then stopped (and removed when created so), unless its
  // runtime service says its sandbox still runs.
  void processExited(const std::string& id, const std::string& processID, const Vantrel::ExitStatus& status);

 private:
  struct Live;

  std::shared_ptr<Live> live(const std::string& id);
  ContainerResource::ContainerSnapshot stored(const std::string& id);
  std::filesystem::path directory(const std::string& id) const;
  // The connected runtime service of a container that runs; invalidState otherwise.
  RuntimeClient::RuntimeClient running(const std::string& id, const std::string& operation);
  void setStatus(const std::string& id, ContainerResource::RuntimeStatus status,
                 std::optional<JSONCoding::Date> startedDate = std::nullopt);
  // Records the end of run `run` of the init process once; false when it
  // was recorded already or belongs to an earlier run.
  bool markStopped(const std::string& id, Live& live, std::uint64_t run, const Vantrel::ExitStatus& status);
  void watchExit(const std::string& id, std::shared_ptr<Live> live, std::uint64_t run);
  void afterInitExit(const std::string& id, const std::shared_ptr<Live>& live, std::uint64_t run,
                     const Vantrel::ExitStatus& status);
  // Under the container's lifecycle lock.
  void stopLocked(const std::string& id, Live& live, const ContainerResource::ContainerStopOptions& options);
  void deleteLocked(const std::string& id, Live& live, bool force);
  void writeRuntimeConfiguration(const ContainerResource::ContainerConfiguration& configuration,
                                 const ContainerResource::ContainerCreateOptions& options,
                                 const Vantrel::Kernel& kernel, const ContainerResource::Filesystem& initfs,
                                 const ContainerResource::Filesystem& rootfs,
                                 const std::optional<std::vector<std::uint8_t>>& runtimeData);
  ContainerResource::ContainerConfiguration validated(
      ContainerResource::ContainerConfiguration configuration,
      const ContainerResource::ContainerCreateOptions& options, pid_t requester);

  ResourceStores& stores_;
  NetworkService& networks_;
  RuntimeServices runtimes_;
  MachineServiceSender machineService_;
  std::string defaultInitImage_;
  std::shared_ptr<ContainerNetworking> networking_;
  ContainerLog::Logger log_;
  SpareWritableLayer spareLayer_;
  DeletedLayers deletedLayers_;

  // Creation and deletion one at a time, so ids and addresses are settled
  // against the store; also guards live_.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Live>> live_;
};

}  // namespace apiserver
