// The platform's machines. A machine is a bundle directory in the machine
// store, beside its record: the configuration and VM settings the client
// sent, a writable copy of the image's unpacked root filesystem that is kept
// from boot to boot, its log files and the support files the machine runs.
// The bundle is complete before the record is written and goes with it, so
// a directory without a record is what a crash left; a start removes it.
//
// A running machine is a container of the API server (see MachineContainer);
// the record names it. The API server is asked again whenever a running
// machine is reported, so a machine whose container went away, or that was
// left running by an earlier run of this service, shows as it really is.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/MachineAPIService/Client/MachineBundle.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "VantrelOS/FileHandle.h"

namespace machineapiserver {

class MachineService {
 public:
  using Store = ContainerPersistence::FilesystemEntityStore<MachineAPIClient::MachineSnapshot>;

  // `stateRoot` holds the store ("machines") and the default machine's id
  // ("default"); `resourceRoot` the templates every bundle copies.
  MachineService(const std::filesystem::path& stateRoot, std::filesystem::path resourceRoot,
                 ContainerLog::Logger log);

  // VantrelError exists for a name in use; the images service's error when
  // the image has no root filesystem for the platform. Nothing is kept on
  // failure.
  void create(const MachineAPIClient::MachineConfiguration& configuration,
              const std::optional<MachineAPIClient::MachineResources>& resources,
              const ContainerPersistence::MachineConfig& bootConfig);
  // VantrelError notFound. A running machine is stopped first. Deleting the
  // default machine leaves no default.
  void delete_(const std::string& id);
  std::vector<MachineAPIClient::MachineSnapshot> list();
  // VantrelError notFound.
  MachineAPIClient::MachineSnapshot inspect(const std::string& id);
  std::optional<std::string> defaultMachine();
  // VantrelError notFound.
  void setDefault(const std::string& id);
  // Applied at the machine's next boot. VantrelError notFound.
  void setConfig(const std::string& id, const ContainerPersistence::MachineConfig& bootConfig);
  // Without an id, the default machine. A running machine is reported as it
  // is. VantrelError notFound, invalidArgument without id and default.
  MachineAPIClient::MachineSnapshot boot(const std::optional<std::string>& id,
                                         const std::map<std::string, std::string>& dynamicEnv);
  // The backing container is stopped and removed; the disk stays. Stopping a
  // stopped machine succeeds. VantrelError notFound.
  void stop(const std::string& id);
  // The standard-I/O log, then the boot log. VantrelError notFound.
  std::vector<VantrelOS::FileHandle> logs(const std::string& id);

  // The ten machine routes.
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

 private:
  MachineAPIClient::MachineBundle bundle(const std::string& id) const;
  // The record with what the bundle knows now (set-up done, disk size).
  MachineAPIClient::MachineSnapshot reported(MachineAPIClient::MachineSnapshot snapshot);
  MachineAPIClient::MachineSnapshot existing(const std::string& id);
  // The record, marked stopped when its container no longer runs.
  MachineAPIClient::MachineSnapshot current(MachineAPIClient::MachineSnapshot snapshot);
  // Removes the record's container, whatever its state, and marks it stopped.
  MachineAPIClient::MachineSnapshot stopped(MachineAPIClient::MachineSnapshot snapshot);
  void appendBootLog(const std::string& id, const std::string& line);
  void removeUnrecorded();

  std::filesystem::path defaultFile_;
  std::filesystem::path resourceRoot_;
  ContainerLog::Logger log_;
  Store store_;
  // Create, delete and the default machine change together.
  std::mutex mutex_;
  // Boots, stops and deletes one at a time: each waits on the API server.
  std::mutex lifecycle_;
};

}  // namespace machineapiserver
