#include "machine-apiserver/MachineService.h"

#include <fcntl.h>
#include <unistd.h>

#include "ContainerPersistence/AtomicFile.h"
#include "ContainerXPC/MessageJSON.h"
#include "JSONCoding/Date.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"

namespace machineapiserver {

namespace fs = std::filesystem;
using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using MachineAPIClient::MachineBundle;
using MachineAPIClient::MachineConfiguration;
using MachineAPIClient::MachineKeys;
using MachineAPIClient::MachineResources;
using MachineAPIClient::MachineRoutes;
using MachineAPIClient::MachineSnapshot;
using Code = VantrelError::Code;

namespace {

fs::path createdStore(const fs::path& stateRoot) {
  fs::create_directories(stateRoot / "machines");
  return stateRoot / "machines";
}

VantrelError notFound(const std::string& id) {
  return VantrelError(Code::notFound, "container machine " + id + " not found");
}

std::string requiredId(const XPCMessage& request) {
  auto id = request.string(MachineKeys::id);
  if (!id) throw VantrelError(Code::invalidArgument, "container machine id not received");
  return std::move(*id);
}

template <class T>
T requiredJSON(const XPCMessage& request, std::string_view key) {
  const auto data = request.dataNoCopy(key);
  if (!data) throw VantrelError(Code::invalidArgument, std::string(key) + " not received");
  return ContainerXPC::decodeJSON<T>(*data);
}

// An existing log file, or a new empty one, opened for reading.
VantrelOS::FileHandle openLog(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (descriptor < 0)
    throw VantrelError(Code::internalError, "failed to open " + path.string() + ": " + std::strerror(errno));
  return VantrelOS::FileHandle(descriptor, true);
}

void syncFile(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

}  // namespace

MachineService::MachineService(const fs::path& stateRoot, fs::path resourceRoot, ContainerLog::Logger log)
    : defaultFile_(stateRoot / "default"),
      resourceRoot_(std::move(resourceRoot)),
      log_(log),
      store_(createdStore(stateRoot), "machine", std::move(log)) {
  removeUnrecorded();
}

void MachineService::removeUnrecorded() {
  std::vector<std::string> recorded;
  for (const auto& machine : store_.list()) recorded.push_back(machine.id());
  for (const auto& entry : fs::directory_iterator(store_.path())) {
    const std::string name = entry.path().filename().string();
    if (std::find(recorded.begin(), recorded.end(), name) != recorded.end()) continue;
    log_.warning("removing a machine directory without a record",
                 ContainerLog::Metadata{{"path", entry.path().string()}});
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

MachineBundle MachineService::bundle(const std::string& id) const {
  return MachineBundle(store_.entityPath(id));
}

MachineSnapshot MachineService::reported(MachineSnapshot snapshot) const {
  const MachineBundle machine = bundle(snapshot.id());
  snapshot.initialized = machine.initialized();
  snapshot.diskSize = machine.diskSize();
  return snapshot;
}

MachineSnapshot MachineService::existing(const std::string& id) {
  auto snapshot = store_.retrieve(id);
  if (!snapshot) throw notFound(id);
  return std::move(*snapshot);
}

void MachineService::create(const MachineConfiguration& configuration,
                            const std::optional<MachineResources>& resources,
                            const ContainerPersistence::MachineConfig& bootConfig) {
  std::lock_guard lock(mutex_);
  const std::string& id = configuration.id;
  const fs::path path = store_.entityPath(id);
  if (store_.retrieve(id) || fs::exists(fs::symlink_status(path)))
    throw VantrelError(Code::exists, "container machine " + id + " already exists");
  // The images service unpacks the image for the platform when it has not yet.
  const auto rootfs =
      ContainerAPIClient::ClientImage(configuration.image).getCreateSnapshot(configuration.platform);
  try {
    const MachineBundle machine =
        MachineBundle::create(path, configuration, resourceRoot_, resources, bootConfig);
    machine.setMachineRootFs(rootfs, false);
    // On disk before the record: a crash leaves the whole copy or no machine,
    // and the disk size reported is settled.
    syncFile(machine.machineRootfs().source);
    openLog(machine.stdioLog());
    openLog(machine.bootLog());
    store_.create(MachineSnapshot{.configuration = configuration,
                                  .status = ContainerResource::RuntimeStatus::stopped,
                                  .bootConfig = bootConfig,
                                  .createdDate = machine.createdDate()});
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    throw;
  }
  log_.info("created container machine", ContainerLog::Metadata{{"id", id}});
}

void MachineService::delete_(const std::string& id) {
  std::lock_guard lock(mutex_);
  existing(id);
  store_.delete_(id);
  if (defaultMachine() == id) fs::remove(defaultFile_);
  log_.info("deleted container machine", ContainerLog::Metadata{{"id", id}});
}

std::vector<MachineSnapshot> MachineService::list() {
  std::vector<MachineSnapshot> machines;
  for (auto& machine : store_.list()) machines.push_back(reported(std::move(machine)));
  return machines;
}

MachineSnapshot MachineService::inspect(const std::string& id) {
  return reported(existing(id));
}

std::optional<std::string> MachineService::defaultMachine() {
  std::error_code error;
  if (!fs::exists(defaultFile_, error)) return std::nullopt;
  std::string id = ContainerPersistence::detail::readWholeFile(defaultFile_);
  if (id.empty()) return std::nullopt;
  return id;
}

void MachineService::setDefault(const std::string& id) {
  std::lock_guard lock(mutex_);
  existing(id);
  ContainerPersistence::writeFileAtomically(defaultFile_, id);
}

void MachineService::setConfig(const std::string& id, const ContainerPersistence::MachineConfig& bootConfig) {
  std::lock_guard lock(mutex_);
  MachineSnapshot snapshot = existing(id);
  bundle(id).set(bootConfig);
  snapshot.bootConfig = bootConfig;
  store_.update(snapshot);
}

MachineSnapshot MachineService::boot(const std::optional<std::string>& id) {
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = id ? id : defaultMachine();
  }
  if (!chosen) throw VantrelError(Code::invalidArgument, "no container machine specified and no default set");
  existing(*chosen);
  throw VantrelError(Code::unsupported,
                     "booting container machines is not supported by this machine service yet");
}

void MachineService::stop(const std::string& id) {
  // Nothing boots yet, so a machine that exists is stopped already.
  existing(id);
}

std::vector<VantrelOS::FileHandle> MachineService::logs(const std::string& id) {
  existing(id);
  const MachineBundle machine = bundle(id);
  return {openLog(machine.stdioLog()), openLog(machine.bootLog())};
}

std::map<std::string, XPCServer::RouteHandler> MachineService::routes() {
  std::map<std::string, XPCServer::RouteHandler> routes;
  routes[std::string(MachineRoutes::createMachine)] = XPCServer::route([this](const XPCMessage& request) {
    std::optional<MachineResources> resources;
    if (request.dataNoCopy(MachineKeys::machineResources))
      resources = requiredJSON<MachineResources>(request, MachineKeys::machineResources);
    create(requiredJSON<MachineConfiguration>(request, MachineKeys::machineConfig), resources,
           requiredJSON<ContainerPersistence::MachineConfig>(request, MachineKeys::bootConfig));
    return request.reply();
  });
  routes[std::string(MachineRoutes::deleteMachine)] = XPCServer::route([this](const XPCMessage& request) {
    delete_(requiredId(request));
    return request.reply();
  });
  routes[std::string(MachineRoutes::listMachine)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerXPC::setJSON(reply, MachineKeys::machines, list());
    return reply;
  });
  routes[std::string(MachineRoutes::getDefault)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    std::lock_guard lock(mutex_);
    if (const auto id = defaultMachine()) reply.set(MachineKeys::id, *id);
    return reply;
  });
  routes[std::string(MachineRoutes::setDefault)] = XPCServer::route([this](const XPCMessage& request) {
    setDefault(requiredId(request));
    return request.reply();
  });
  routes[std::string(MachineRoutes::bootMachine)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerXPC::setJSON(reply, MachineKeys::snapshot, boot(request.string(MachineKeys::id)));
    return reply;
  });
  routes[std::string(MachineRoutes::stopMachine)] = XPCServer::route([this](const XPCMessage& request) {
    stop(requiredId(request));
    return request.reply();
  });
  routes[std::string(MachineRoutes::inspectMachine)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerXPC::setJSON(reply, MachineKeys::snapshot, inspect(requiredId(request)));
    return reply;
  });
  routes[std::string(MachineRoutes::setConfig)] = XPCServer::route([this](const XPCMessage& request) {
    setConfig(requiredId(request),
              requiredJSON<ContainerPersistence::MachineConfig>(request, MachineKeys::bootConfig));
    return request.reply();
  });
  routes[std::string(MachineRoutes::logsMachine)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    reply.set(MachineKeys::logs, logs(requiredId(request)));
    return reply;
  });
  return routes;
}

}  // namespace machineapiserver
