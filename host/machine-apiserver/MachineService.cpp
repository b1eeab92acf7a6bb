/*
 * Keeps the records of container machines and takes each one through create, boot, stop and delete
 * for the XPC routes. A machine is a bundle directory plus a record in store_; the record names a
 * backing container from boot until stopped clears it. Reports take the record, compare it with
 * the API server in current, then add the set-up state and disk size in reported. lifecycle_ keeps
 * boot, stop and delete_ from overlapping, while mutex_ guards creation, settings and the default
 * machine. Where both are needed, lifecycle_ is taken first.
 */
#include "machine-apiserver/MachineService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "ContainerPersistence/AtomicFile.h"
#include "ContainerXPC/MessageJSON.h"
#include "JSONCoding/Date.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"
#include "machine-apiserver/MachineContainer.h"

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

// Runs inside the constructor's initialiser list, so the directory is there before store_ is
// opened on it.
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

// A missing key is an invalid argument. Callers with an optional value test for the key first, so
// a value that is present but malformed still fails.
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

// A log file opened for appending, for a writer that may outlive this call.
VantrelOS::FileHandle appendingLog(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (descriptor < 0)
    throw VantrelError(Code::internalError, "failed to open " + path.string() + ": " + std::strerror(errno));
  return VantrelOS::FileHandle(descriptor, true);
}

// Resumes after short writes and interrupts. Any other failure ends it silently, so a log may lack
// its tail but the caller's work goes on.
void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// At most `limit` bytes from the start of what the descriptor gives.
std::string readBounded(int descriptor, std::size_t limit) {
  std::string text;
  std::array<char, 8192> buffer{};
  while (text.size() < limit) {
    // Asking for no more than what is left keeps the bound exact: with a limit of 16 the first
    // read asks for 16 bytes, not 8192.
    const auto count = ::read(descriptor, buffer.data(), std::min(buffer.size(), limit - text.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return text;
}

// The machine writes its set-up's completion into its state share; the
// marker of the bundle is the host's own record of it.
bool setUpInside(const MachineBundle& machine) {
  const fs::path reported = machine.filePath(machineStateDirectory) / "initialized";
  // The machine controls this path. O_NOFOLLOW refuses a symbolic link as the last component, and
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then accepts regular files
  // alone.
  const int descriptor = ::open(reported.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return false;
  struct stat status {};
  const bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  const std::string text = regular ? readBounded(descriptor, 16) : std::string();
  ::close(descriptor);
  // Only the first character counts, so "1" and "1\n" both mean finished, while an empty or
  // unreadable file means not yet.
  return text.starts_with('1');
}

// How much of a backing container's boot log is kept with the machine.
constexpr std::size_t bootLogLimit = 1 << 20;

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
  // No handler can reach the service during construction, so no create is halfway. Run later, this
  // could delete a bundle whose record is still to be written.
  removeUnrecorded();
}

// create writes the record last, so a crash before that leaves a directory that store_ does not
// list. Such leftovers are removed here, which also frees their ids, since create refuses a path
// that exists. A failed removal is ignored and tried again at the next start.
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

// Fills in what the record does not track, reading it from the bundle. The first report after the
// machine finishes its set-up also copies that fact into the host's marker; from then on the
// machine's own file is not consulted.
MachineSnapshot MachineService::reported(MachineSnapshot snapshot) {
  const MachineBundle machine = bundle(snapshot.id());
  if (!machine.initialized() && setUpInside(machine)) {
    try {
      ContainerPersistence::writeFileAtomically(machine.filePath(MachineBundle::initializedFile), "1");
    } catch (const std::exception& error) {
      // Without the marker this report still says not initialized, and the next one tries again.
      log_.warning("failed to record a finished machine set-up",
                   ContainerLog::Metadata{{"id", snapshot.id()}, {"error", error.what()}});
    }
  }
  snapshot.initialized = machine.initialized();
  snapshot.diskSize = machine.diskSize();
  return snapshot;
}

MachineSnapshot MachineService::existing(const std::string& id) {
  auto snapshot = store_.retrieve(id);
  if (!snapshot) throw notFound(id);
  return std::move(*snapshot);
}

// Builds the bundle first and the record last, because the record is what makes the machine
// visible to the other methods. mutex_ is held throughout, so two requests for one id cannot both
// pass the check below.
void MachineService::create(const MachineConfiguration& configuration,
                            const std::optional<MachineResources>& resources,
                            const ContainerPersistence::MachineConfig& bootConfig) {
  std::lock_guard lock(mutex_);
  const std::string& id = configuration.id;
  const fs::path path = store_.entityPath(id);
  // This check stays outside the try block: the handler there removes the whole path, which would
  // destroy an existing machine. symlink_status also counts a dangling link as taken.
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
    // Opened only to create the files, so both logs exist, empty, before the first boot.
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

// Stopping can take long, so it is done under lifecycle_ alone and mutex_ is taken just for
// removing the record. If the container cannot be removed, stopped throws and the machine stays.
void MachineService::delete_(const std::string& id) {
  std::lock_guard lifecycle(lifecycle_);
  stopped(existing(id));
  std::lock_guard lock(mutex_);
  existing(id);
  store_.delete_(id);
  // Otherwise the default would go on naming a machine that no longer exists, and a boot without
  // an id would fail with not found.
  if (defaultMachine() == id) fs::remove(defaultFile_);
  log_.info("deleted container machine", ContainerLog::Metadata{{"id", id}});
}

// Listing can change state: current removes the container of a machine that has ended and updates
// its record before it is reported.
std::vector<MachineSnapshot> MachineService::list() {
  std::vector<MachineSnapshot> machines;
  for (auto& machine : store_.list()) machines.push_back(reported(current(std::move(machine))));
  return machines;
}

MachineSnapshot MachineService::inspect(const std::string& id) {
  return reported(current(existing(id)));
}

// Takes no lock itself; its callers hold mutex_. A missing file and an empty one both mean no
// default.
std::optional<std::string> MachineService::defaultMachine() {
  std::error_code error;
  if (!fs::exists(defaultFile_, error)) return std::nullopt;
  std::string id = ContainerPersistence::detail::readWholeFile(defaultFile_);
  if (id.empty()) return std::nullopt;
  return id;
}

void MachineService::setDefault(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Refuses an unknown id. delete_ removes records under the same mutex_, so the machine cannot
  // vanish between this check and the write.
  existing(id);
  ContainerPersistence::writeFileAtomically(defaultFile_, id);
}

void MachineService::setConfig(const std::string& id, const ContainerPersistence::MachineConfig& bootConfig) {
  std::lock_guard lock(mutex_);
  MachineSnapshot snapshot = existing(id);
  // boot reads the settings from the bundle, while reports show the record's copy, so both are
  // written. A running container keeps its old limits until the next boot.
  bundle(id).set(bootConfig);
  snapshot.bootConfig = bootConfig;
  store_.update(snapshot);
}

// Squares the record with what the API server says. A container that is gone or no longer running
// sends the machine through stopped, which clears its name from the record.
MachineSnapshot MachineService::current(MachineSnapshot snapshot) {
  if (!snapshot.containerId) return snapshot;
  // A record that names a container without saying running comes from a boot that did not finish,
  // so it skips the question and goes to the clean-up.
  if (snapshot.status == ContainerResource::RuntimeStatus::running) {
    try {
      if (ContainerAPIClient::ContainerClient().get(*snapshot.containerId).status ==
          ContainerResource::RuntimeStatus::running)
        return snapshot;
    } catch (const VantrelError& error) {
      // Without an answer from the API server, the record is the best guess.
      if (!error.isCode(Code::notFound)) return snapshot;
    }
  }
  try {
    return stopped(std::move(snapshot));
  } catch (const std::exception& error) {
    log_.warning("failed to remove a stopped machine's container",
                 ContainerLog::Metadata{{"id", snapshot.id()}, {"error", error.what()}});
    snapshot.status = ContainerResource::RuntimeStatus::stopped;
    return snapshot;
  }
}

// Removes the backing container, if any, and records the machine as stopped. The record is updated
// last: when an earlier step throws, it still names the container and a later call can try again.
// A machine already stopped passes through unharmed.
MachineSnapshot MachineService::stopped(MachineSnapshot snapshot) {
  if (snapshot.containerId) {
    const std::string containerId = *snapshot.containerId;
    const ContainerAPIClient::ContainerClient client;
    bool exists = true;
    try {
      client.get(containerId);
    } catch (const VantrelError& error) {
      // Only a definite "not found" counts as gone. Any other error is passed on, since clearing
      // the name then could orphan a live container.
      if (!error.isCode(Code::notFound)) throw;
      exists = false;
    }
    if (exists) {
      try {
        // A failed stop is only logged, because the deletion below is still attempted and decides
        // the outcome.
        client.stop(containerId);
      } catch (const std::exception& error) {
        log_.warning("failed to stop a machine's container",
                     ContainerLog::Metadata{{"id", containerId}, {"error", error.what()}});
      }
      try {
        // The container's logs must be copied before it is deleted. Index 1 is its boot log, of
        // which at most the first 1048576 bytes are appended to the machine's own.
        const auto logs = client.logs(containerId);
        const VantrelOS::FileHandle bootLog = appendingLog(bundle(snapshot.id()).bootLog());
        writeAll(bootLog.fileDescriptor(), readBounded(logs[1].fileDescriptor(), bootLogLimit));
      } catch (const std::exception& error) {
        log_.warning("failed to keep a machine's boot log",
                     ContainerLog::Metadata{{"id", containerId}, {"error", error.what()}});
      }
      client.delete_(containerId, true);
    }
    appendBootLog(snapshot.id(), "stopped container machine " + snapshot.id());
  }
  snapshot.status = ContainerResource::RuntimeStatus::stopped;
  snapshot.containerId.reset();
  store_.update(snapshot);
  return snapshot;
}

// Failures are logged and not thrown, so a lost line cannot fail a boot or keep the clean-up after
// a failed one from running.
void MachineService::appendBootLog(const std::string& id, const std::string& line) {
  try {
    const VantrelOS::FileHandle log = appendingLog(bundle(id).bootLog());
    writeAll(log.fileDescriptor(), line + "\n");
  } catch (const std::exception& error) {
    log_.warning("failed to write a machine's boot log",
                 ContainerLog::Metadata{{"id", id}, {"error", error.what()}});
  }
}

// Holds lifecycle_ to the end, so a stop or delete of any machine waits until the boot has
// succeeded or been undone. mutex_ covers just the lookup of the default.
MachineSnapshot MachineService::boot(const std::optional<std::string>& id,
                                     const std::map<std::string, std::string>& dynamicEnv) {
  std::lock_guard lifecycle(lifecycle_);
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = id ? id : defaultMachine();
  }
  if (!chosen) throw VantrelError(Code::invalidArgument, "no container machine specified and no default set");
  MachineSnapshot snapshot = current(existing(*chosen));
  // Booting a running machine succeeds without touching it, so dynamicEnv has no effect then.
  if (snapshot.status == ContainerResource::RuntimeStatus::running) return reported(std::move(snapshot));

  // Machines made by an older service get today's init.
  const MachineBundle machine = MachineBundle::sync(store_.entityPath(*chosen), resourceRoot_);
  const ContainerPersistence::MachineConfig settings = machine.bootConfig();
  const auto platform = Vantrel::SystemPlatform::current();
  // The kernel and the container's description are settled before the record changes; a failure up
  // to here leaves no container name to clear.
  const Vantrel::Kernel kernel =
      settings.kernelPath()
          ? Vantrel::Kernel(*settings.kernelPath(), platform, Vantrel::Kernel::CommandLine(false, 0, {}))
          : ContainerAPIClient::ClientKernel::getDefaultKernel(platform);
  const auto backing = machineContainer(machine, backingContainerId(*chosen));
  const std::string& containerId = backing.configuration.id;

  // Named before it exists: a crash from here on leaves a container the
  // next report of the machine removes.
  snapshot.containerId = containerId;
  store_.update(snapshot);
  appendBootLog(*chosen, "booting container machine " + *chosen + " in container " + containerId + " with " +
                             std::to_string(settings.cpus()) + " CPUs and " + settings.memory().formatted() +
                             " of memory");
  const ContainerAPIClient::ContainerClient client;
  try {
    client.create(backing.configuration, ContainerResource::ContainerCreateOptions(false, backing.rootfs),
                  kernel);
    // Two descriptors append to the same log. O_APPEND puts each write at the file's end, so
    // neither overwrites the other.
    auto init = client.bootstrap(
        containerId, {std::nullopt, appendingLog(machine.stdioLog()), appendingLog(machine.stdioLog())},
        dynamicEnv);
    init.start();
  } catch (const std::exception& error) {
    appendBootLog(*chosen, std::string("failed to boot: ") + error.what());
    try {
      // The snapshot already names the container, so this works whether or not create got as far
      // as making it: when it is not found, only the record is cleared.
      stopped(snapshot);
    } catch (const std::exception& cleanup) {
      log_.warning("failed to remove a machine's container after a failed boot",
                   ContainerLog::Metadata{{"id", containerId}, {"error", cleanup.what()}});
    }
    // Rethrows the boot's own error; a failed clean-up has been logged and does not replace it.
    throw;
  }
  // Set only after start has returned, so a record never says running for a boot that failed.
  snapshot.status = ContainerResource::RuntimeStatus::running;
  snapshot.startedDate = JSONCoding::Date::now();
  store_.update(snapshot);
  log_.info("booted container machine", ContainerLog::Metadata{{"id", *chosen}, {"container", containerId}});
  return reported(std::move(snapshot));
}

void MachineService::stop(const std::string& id) {
  std::lock_guard lifecycle(lifecycle_);
  stopped(existing(id));
}

// Checking the record first gives an unknown id a plain "not found" instead of a file error. The
// order, stdio log then boot log, is what the client receives.
std::vector<VantrelOS::FileHandle> MachineService::logs(const std::string& id) {
  existing(id);
  const MachineBundle machine = bundle(id);
  return {openLog(machine.stdioLog()), openLog(machine.bootLog())};
}

// The handlers capture this, so the service must outlive the map it returns.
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
    // With no default the reply simply carries no id; that is not an error.
    if (const auto id = defaultMachine()) reply.set(MachineKeys::id, *id);
    return reply;
  });
  routes[std::string(MachineRoutes::setDefault)] = XPCServer::route([this](const XPCMessage& request) {
    setDefault(requiredId(request));
    return request.reply();
  });
  routes[std::string(MachineRoutes::bootMachine)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    std::map<std::string, std::string> dynamicEnv;
    if (request.dataNoCopy(MachineKeys::dynamicEnv))
      dynamicEnv = requiredJSON<std::map<std::string, std::string>>(request, MachineKeys::dynamicEnv);
    // The id may be absent here, unlike in the other routes that act on one machine; boot then
    // picks the default.
    ContainerXPC::setJSON(reply, MachineKeys::snapshot, boot(request.string(MachineKeys::id), dynamicEnv));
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
