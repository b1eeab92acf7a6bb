/*
 * Runs one container's sandbox and answers the requests about it. bootstrap builds the container
 * and boots the sandbox, start runs the init process or a process that createProcess left pending,
 * and the exit monitor calls recordExit when one ends; the end of the init process stops the
 * sandbox. A started process's id moves from pending_ to processes_ to exits_, where it stays for
 * late waiters. lifecycleMutex_ keeps bootstrap and stops apart and is taken before mutex_, which
 * guards the shared state and is released before calls into the container.
 */
#include "SandboxService.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>

#include "ContainerLog/StepTimes.h"
#include "ContainerResource/Bundle.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ContainerStats.h"
#include "ContainerResource/FileOperations.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "ContainerSetup.h"
#include "ContainerXPC/MessageJSON.h"
#include "FileHandleIO.h"
#include "NetworkAttachments.h"
#include "OutputLog.h"
#include "Services/Runtime/Client/RuntimeClient.h"
#include "Vantrel/Signal.h"
#include "VantrelError/VantrelError.h"

namespace runtimelinux {

namespace fs = std::filesystem;
using ContainerResource::RuntimeStatus;
using ContainerXPC::XPCMessage;
using RuntimeClient::RuntimeKeys;
using RuntimeClient::RuntimeRoutes;
using namespace std::chrono_literals;

namespace {

// How long a stop waits for the init process after SIGKILL before it stops
// the sandbox under it anyway.
constexpr auto killGrace = 10s;

template <class Record>
std::optional<Record> optionalJSON(const XPCMessage& message, std::string_view key) {
  const auto data = message.dataNoCopy(key);
  if (!data) return std::nullopt;
  return ContainerXPC::decodeJSON<Record>(*data);
}

std::string requiredString(const XPCMessage& message, std::string_view key) {
  auto value = message.string(key);
  if (!value) throw VantrelError(VantrelError::Code::invalidArgument, "missing " + std::string(key));
  return std::move(*value);
}

// The request's stdin, stdout and stderr descriptors as the process's
// streams; returns the output streams, which are closed once the process
// has ended so that their readers see the end.
std::vector<std::shared_ptr<Vantrel::Writer>> attachStdio(const XPCMessage& request,
                                                          Vantrel::LinuxProcessConfiguration& process) {
  std::vector<std::shared_ptr<Vantrel::Writer>> outputs;
  if (auto handle = request.fileHandle(RuntimeKeys::stdin))
    process.stdin = std::make_shared<FileHandleIO>(std::move(*handle));
  // emplace_back returns the stored pointer, so the process and the returned list share one
  // writer, and closing it through the list closes the process's stream. A descriptor the request
  // lacks leaves that stream unset.
  if (auto handle = request.fileHandle(RuntimeKeys::stdout))
    process.stdout = outputs.emplace_back(std::make_shared<FileHandleIO>(std::move(*handle)));
  if (auto handle = request.fileHandle(RuntimeKeys::stderr))
    process.stderr = outputs.emplace_back(std::make_shared<FileHandleIO>(std::move(*handle)));
  return outputs;
}

// As attachStdio, for the init process, whose output streams also go to the
// container's output log. A process on a terminal has one output stream,
// unless the client gave a standard error all the same.
std::vector<std::shared_ptr<Vantrel::Writer>> attachLoggedStdio(const XPCMessage& request,
                                                                Vantrel::LinuxProcessConfiguration& process,
                                                                OutputLog& log) {
  if (auto handle = request.fileHandle(RuntimeKeys::stdin))
    process.stdin = std::make_shared<FileHandleIO>(std::move(*handle));
  // Standard output goes to the log even when the client gave no descriptor. Without a terminal
  // there are two writers; with a terminal and no standard error from the client there is this one
  // alone.
  process.stdout = log.stream(request.fileHandle(RuntimeKeys::stdout));
  auto errorOutput = request.fileHandle(RuntimeKeys::stderr);
  if (errorOutput || !process.terminal) process.stderr = log.stream(std::move(errorOutput));
  std::vector<std::shared_ptr<Vantrel::Writer>> outputs{process.stdout};
  if (process.stderr) outputs.push_back(process.stderr);
  return outputs;
}

Vantrel::Signal signalOf(const std::string& text) {
  try {
    return Vantrel::Signal(text, Vantrel::Signal::linux());
  } catch (const Vantrel::SignalError& error) {
    throw VantrelError(VantrelError::Code::invalidArgument, error.description());
  }
}

// Starts with the figures absent and fills in what the sandbox reported. A reported but empty
// network list gives 0, an absent one gives no value; two interfaces that received 100 and 50
// bytes give 150.
ContainerResource::ContainerStats statsOf(const Vantrel::ContainerStatistics& statistics) {
  ContainerResource::ContainerStats stats(statistics.id, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt);
  if (statistics.memory) {
    stats.memoryUsageBytes = statistics.memory->usageBytes;
    stats.memoryLimitBytes = statistics.memory->limitBytes;
  }
  if (statistics.cpu) stats.cpuUsageUsec = statistics.cpu->usageUsec;
  if (statistics.networks) {
    stats.networkRxBytes = 0;
    stats.networkTxBytes = 0;
    for (const auto& network : *statistics.networks) {
      *stats.networkRxBytes += network.receivedBytes;
      *stats.networkTxBytes += network.transmittedBytes;
    }
  }
  if (statistics.blockIO) {
    stats.blockReadBytes = 0;
    stats.blockWriteBytes = 0;
    for (const auto& device : statistics.blockIO->devices) {
      *stats.blockReadBytes += device.readBytes;
      *stats.blockWriteBytes += device.writeBytes;
    }
  }
  if (statistics.process) stats.numProcesses = statistics.process->current;
  return stats;
}

// Copies `source` beside `destination` and renames the copy into place, so
// that no half copy ever carries the destination's name.
void copyIntoPlace(const fs::path& source, const fs::path& destination) {
  // For disk.img and process 4242 the partial file is .disk.img.partial-4242. It lies in the
  // destination's own directory, since a rename works as one atomic step only within a single
  // filesystem.
  const fs::path partial = destination.parent_path() /
                           ("." + destination.filename().string() + ".partial-" + std::to_string(::getpid()));
  try {
    // Sparse images stay sparse: only their data is copied.
    fs::remove(partial);
    ContainerResource::copyItem(source, partial);
    fs::rename(partial, destination);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
}

}  // namespace

// Members are initialised in declaration order, so log_ has to be declared before monitor_: it
// copies the logger that the monitor's initialiser then moves from.
SandboxService::SandboxService(std::string id, RuntimeClient::RuntimeConfiguration configuration,
                               std::shared_ptr<Vantrel::VirtualMachineManager> vmm, ContainerLog::Logger log,
                               std::function<void()> onShutdown)
    : id_(std::move(id)),
      configuration_(std::move(configuration)),
      vmm_(std::move(vmm)),
      onShutdown_(std::move(onShutdown)),
      log_(log),
      monitor_(std::make_unique<RuntimeClient::ExitMonitor>(std::move(log))) {}

// Wakes the waiting requests first, then stops the sandbox, then waits for the threads that use
// this object. A failed stop is only logged, since an exception leaving a destructor would end the
// program.
SandboxService::~SandboxService() {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
  }
  exited_.notify_all();
  try {
    stopSandbox();
  } catch (const std::exception& error) {
    spdlog::error("stopping the sandbox of {} failed: {}", id_, error.what());
  }
  if (stopper_.joinable()) stopper_.join();
  // The tracking threads end with the sandbox; wait for them before the
  // state they report to goes.
  monitor_.reset();
}

// Binds each route name to a method through one table of member pointers; a new request needs a
// line there. The handlers capture `this`, so the service has to outlive the server that calls
// them.
std::map<std::string, ContainerXPC::XPCServer::RouteHandler> SandboxService::routes() {
  using Handler = XPCMessage (SandboxService::*)(const XPCMessage&);
  const std::pair<std::string_view, Handler> table[] = {
      {RuntimeRoutes::bootstrap, &SandboxService::bootstrap},
      {RuntimeRoutes::createProcess, &SandboxService::createProcess},
      {RuntimeRoutes::start, &SandboxService::start},
      {RuntimeRoutes::exec, &SandboxService::exec},
      {RuntimeRoutes::kill, &SandboxService::kill},
      {RuntimeRoutes::resize, &SandboxService::resize},
      {RuntimeRoutes::wait, &SandboxService::wait},
      {RuntimeRoutes::state, &SandboxService::state},
      {RuntimeRoutes::statistics, &SandboxService::statistics},
      {RuntimeRoutes::dial, &SandboxService::dial},
      {RuntimeRoutes::copyIn, &SandboxService::copyIn},
      {RuntimeRoutes::copyOut, &SandboxService::copyOut},
      {RuntimeRoutes::snapshotDisk, &SandboxService::snapshotDisk},
      {RuntimeRoutes::stop, &SandboxService::stop},
      {RuntimeRoutes::shutdown, &SandboxService::shutdown},
  };
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes;
  for (const auto& [route, handler] : table)
    routes.emplace(std::string(route),
                   ContainerXPC::XPCServer::route(
                       [this, handler](const XPCMessage& request) { return (this->*handler)(request); }));
  return routes;
}

// Builds and boots the container, then publishes it. lifecycleMutex_ is held throughout, so a stop
// that arrives during the boot waits and then finds a container to stop. container_ is set only at
// the end, so until then other requests are told that the container is not running.
XPCMessage SandboxService::bootstrap(const XPCMessage& request) {
  ContainerLog::StepTimes times(log_, "runtime bootstrap");
  std::lock_guard lifecycle(lifecycleMutex_);
  {
    std::lock_guard lock(mutex_);
    // An exit on record refuses too: a container that has ended is not booted again by the same
    // service.
    if (container_ || exits_.contains(id_))
      throw VantrelError(VantrelError::Code::invalidState, "container " + id_ + " is already bootstrapped");
  }
  if (!configuration_.containerConfiguration || !configuration_.containerRootFilesystem)
    throw VantrelError(VantrelError::Code::invalidState,
                       "the runtime configuration of " + id_ + " describes no container");
  const auto& containerConfiguration = *configuration_.containerConfiguration;
  const auto networks = RuntimeClient::networkBootstrapInfos(request);
  // The counts must match, as attachmentsOf compares names only at the positions both lists have.
  if (networks.size() != containerConfiguration.networks.size())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "expected " + std::to_string(containerConfiguration.networks.size()) +
                           " network bootstrap records, got " + std::to_string(networks.size()));
  auto attachments = attachmentsOf(networks, containerConfiguration);
  const auto dynamicEnv = optionalJSON<std::map<std::string, std::string>>(request, RuntimeKeys::dynamicEnv)
                              .value_or(std::map<std::string, std::string>{});

  const auto bootLog = configuration_.path / "bootlog.log";
  const auto outputLog = OutputLog::open(ContainerResource::Bundle(configuration_.path).containerLog());
  std::vector<std::shared_ptr<Vantrel::Writer>> outputs;
  auto container = std::make_shared<Vantrel::LinuxContainer>(
      id_, rootMountOf(containerConfiguration, *configuration_.containerRootFilesystem),
      // A read-only container writes nowhere: without the overlay its root is
      // the image itself, mounted read-only.
      configuration_.containerWritableLayer && !containerConfiguration.readOnly
          ? std::optional(mountOf(*configuration_.containerWritableLayer))
          : std::nullopt,
      vmm_, spdlog::default_logger(), [&](Vantrel::LinuxContainer::Configuration& settings) {
        // The callback holds locals by reference, so it may run only while this call lasts.
        // attachLoggedStdio reads settings.process.terminal and so has to follow whatever fills
        // settings.process. `outputs` is kept for recordExit to close.
        configure(settings, containerConfiguration, dynamicEnv);
        settings.interfaces = interfacesOf(networks);
        settings.dns = resolverOf(containerConfiguration, attachments);
        if (!attachments.empty()) settings.hosts = hostsOf(id_, attachments);
        outputs = attachLoggedStdio(request, settings.process, *outputLog);
        settings.bootLog = Vantrel::BootLog::file(bootLog, true);
      });
  times.mark("preparation");
  try {
    container->create();
  } catch (...) {
    // A creation that failed midway may have left parts of the sandbox behind, so it is stopped.
    // container_ is still unset, which leaves room for another bootstrap.
    try {
      container->stop();
    } catch (const std::exception&) {
      // The creation's own failure is the one to report.
    }
    throw;
  }
  times.mark("sandbox boot and container setup");
  monitor_->registerProcess(id_, [this](const std::string& processID, const Vantrel::ExitStatus& status) {
    recordExit(processID, status);
  });
  // From here on the status is running although the init process has not started; initStarted_
  // tells the two apart. The fields are set under one lock, so that no request sees the status
  // without the container.
  std::lock_guard lock(mutex_);
  container_ = std::move(container);
  attachments_ = std::move(attachments);
  outputs_[id_] = std::move(outputs);
  status_ = RuntimeStatus::running;
  return request.reply();
}

// The shared pointer keeps the container alive for the caller after the lock is gone. The check
// holds for that moment only: a stop may begin while the caller still uses the result.
std::shared_ptr<Vantrel::LinuxContainer> SandboxService::runningContainer(const std::string& operation) {
  std::lock_guard lock(mutex_);
  if (!container_ || status_ != RuntimeStatus::running)
    throw VantrelError(VantrelError::Code::invalidState,
                       "cannot " + operation + ": container " + id_ + " is not running");
  return container_;
}

std::shared_ptr<Vantrel::LinuxProcess> SandboxService::process(const std::string& processID) {
  std::lock_guard lock(mutex_);
  const auto found = processes_.find(processID);
  if (found == processes_.end())
    throw VantrelError(VantrelError::Code::notFound,
                       "process " + processID + " not found in container " + id_);
  return found->second;
}

XPCMessage SandboxService::createProcess(const XPCMessage& request) {
  const std::string processID = RuntimeClient::id(request);
  const auto data = request.dataNoCopy(RuntimeKeys::processConfig);
  if (!data) throw VantrelError(VantrelError::Code::invalidArgument, "missing processConfig");
  PendingProcess pending{processOf(ContainerXPC::decodeJSON<ContainerResource::ProcessConfiguration>(*data)),
                         {}};
  pending.outputs = attachStdio(request, pending.settings);
  // Every process of the container holds the container's capabilities.
  if (configuration_.containerConfiguration)
    pending.settings.capabilities = capabilitiesOf(configuration_.containerConfiguration->capAdd,
                                                   configuration_.containerConfiguration->capDrop);
  runningContainer("create process " + processID);
  std::lock_guard lock(mutex_);
  // An id is taken while its process is pending or running, and stays taken after the process has
  // ended, so that an exit on record belongs to one process. The container's own id stands for the
  // init process.
  if (processID == id_ || pending_.contains(processID) || processes_.contains(processID) ||
      exits_.contains(processID))
    throw VantrelError(VantrelError::Code::exists,
                       "process " + processID + " already exists in container " + id_);
  // The guest learns of the process when it starts: one that never starts
  // leaves nothing there to clean up.
  pending_.emplace(processID, std::move(pending));
  return request.reply();
}

XPCMessage SandboxService::start(const XPCMessage& request) {
  const std::string processID = RuntimeClient::id(request);
  const auto container = runningContainer("start process " + processID);
  if (processID == id_) {
    {
      std::lock_guard lock(mutex_);
      if (initStarted_)
        throw VantrelError(VantrelError::Code::invalidState, "container " + id_ + " is already started");
      // Claimed before the slow start, so that a second request arriving meanwhile is refused. The
      // catch below gives the claim back, and a failed start can be tried again.
      initStarted_ = true;
    }
    ContainerLog::StepTimes times(log_, "runtime start");
    try {
      container->start();
    } catch (...) {
      std::lock_guard lock(mutex_);
      initStarted_ = false;
      throw;
    }
    times.mark("init process");
    {
      std::lock_guard lock(mutex_);
      startedDate_ = JSONCoding::Date::now();
    }
    monitor_->track(id_, [container](std::stop_token) { return container->wait(); });
    return request.reply();
  }

  PendingProcess pending;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(processID);
    if (found == pending_.end()) {
      if (processes_.contains(processID) || exits_.contains(processID))
        throw VantrelError(VantrelError::Code::invalidState,
                           "process " + processID + " in container " + id_ + " is already started");
      throw VantrelError(VantrelError::Code::notFound,
                         "process " + processID + " not found in container " + id_);
    }
    // Taken out of pending_ before the launch, so that two requests cannot both start it and a
    // failed start leaves the id free.
    pending = std::move(found->second);
    pending_.erase(found);
  }
  std::shared_ptr<Vantrel::LinuxProcess> started;
  try {
    started = container->exec(processID, pending.settings);
    started->start();
  } catch (...) {
    // A process that failed to start is forgotten: nobody waits for it in vain.
    if (started) {
      try {
        started->delete_();
      } catch (const std::exception& error) {
        spdlog::warn("deleting process {} of container {} failed: {}", processID, id_, error.what());
      }
    }
    throw;
  }
  monitor_->registerProcess(processID, [this](const std::string& id, const Vantrel::ExitStatus& status) {
    recordExit(id, status);
  });
  {
    // The maps are filled before the tracking starts: when a process ends at once, recordExit must
    // find it there, or its outputs would stay open and delete_ would not be called.
    std::lock_guard lock(mutex_);
    processes_.emplace(processID, started);
    outputs_[processID] = std::move(pending.outputs);
  }
  monitor_->track(processID, [started](std::stop_token) { return started->wait(); });
  return request.reply();
}

XPCMessage SandboxService::exec(const XPCMessage& request) {
  createProcess(request);
  return start(request);
}

XPCMessage SandboxService::kill(const XPCMessage& request) {
  const std::string processID = RuntimeClient::id(request);
  const auto signal = signalOf(requiredString(request, RuntimeKeys::signal));
  const auto container = runningContainer("signal process " + processID);
  if (processID == id_)
    container->kill(signal);
  else
    process(processID)->kill(signal);
  return request.reply();
}

XPCMessage SandboxService::resize(const XPCMessage& request) {
  const std::string processID = RuntimeClient::id(request);
  const auto width = request.uint64(RuntimeKeys::width);
  const auto height = request.uint64(RuntimeKeys::height);
  // The limits keep the casts below from wrapping: 65535 passes, while 65536 would become 0.
  if (width > 0xffff || height > 0xffff)
    throw VantrelError(VantrelError::Code::invalidArgument, "terminal size out of range");
  const VantrelOS::Terminal::Size size(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  const auto container = runningContainer("resize process " + processID);
  if (processID == id_)
    container->resize(size);
  else
    process(processID)->resize(size);
  return request.reply();
}

// Runs for the exit monitor when a process ends, and from stopLocked for processes that never ran.
// The entries are moved out under mutex_, and the slow work of closing outputs and deleting the
// process is done without it, so that other requests are not held up. For the init process,
// closing also sends an unfinished last line to the log.
void SandboxService::recordExit(const std::string& processID, const Vantrel::ExitStatus& status) {
  std::shared_ptr<Vantrel::LinuxProcess> ended;
  std::vector<std::shared_ptr<Vantrel::Writer>> outputs;
  {
    std::lock_guard lock(mutex_);
    exits_.insert_or_assign(processID, status);
    if (const auto found = processes_.find(processID); found != processes_.end()) {
      ended = std::move(found->second);
      processes_.erase(found);
    }
    if (const auto found = outputs_.find(processID); found != outputs_.end()) {
      outputs = std::move(found->second);
      outputs_.erase(found);
    }
  }
  // The exit status comes once the output has drained: nothing more will be written.
  for (const auto& output : outputs) output->close();
  exited_.notify_all();
  spdlog::info("process {} of container {} exited with {}", processID, id_, status.exitCode);
  if (ended) {
    try {
      ended->delete_();
    } catch (const std::exception& error) {
      spdlog::warn("deleting process {} of container {} failed: {}", processID, id_, error.what());
    }
  }
  if (processID == id_) {
    // The init process has ended: the sandbox has nothing more to run. Not on
    // this thread, which the stop waits for.
    std::lock_guard lock(mutex_);
    // A finished jthread stays joinable until it is joined, so the stopper is not started twice.
    // If a stop is what ended the init process, the new thread waits for lifecycleMutex_ and then
    // finds nothing running.
    if (!stopper_.joinable())
      stopper_ = std::jthread([this] {
        try {
          stopSandbox();
        } catch (const std::exception& error) {
          spdlog::error("stopping the sandbox of {} failed: {}", id_, error.what());
        }
      });
  }
}

// True once the exit is on record, at once if it already is, and false when `limit` passes first;
// a limit of 0 only looks. The caller must not hold mutex_, which recordExit needs to report the
// exit.
bool SandboxService::waitForExit(const std::string& processID, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return exited_.wait_for(lock, limit, [&] { return exits_.contains(processID); });
}

XPCMessage SandboxService::wait(const XPCMessage& request) {
  const std::string processID = RuntimeClient::id(request);
  std::unique_lock lock(mutex_);
  if (processID != id_ && !pending_.contains(processID) && !processes_.contains(processID) &&
      !exits_.contains(processID))
    throw VantrelError(VantrelError::Code::notFound,
                       "process " + processID + " not found in container " + id_);
  if (processID == id_ && !container_ && !exits_.contains(processID))
    throw VantrelError(VantrelError::Code::invalidState, "container " + id_ + " is not bootstrapped");
  // Several requests may wait for one process, as the exit stays in exits_. A recorded exit goes
  // before the shutdown: only when there is none does the wait end as interrupted.
  exited_.wait(lock, [&] { return exits_.contains(processID) || shuttingDown_; });
  const auto found = exits_.find(processID);
  if (found == exits_.end())
    throw VantrelError(VantrelError::Code::interrupted,
                       "the runtime service of " + id_ + " is shutting down");
  XPCMessage reply = request.reply();
  reply.set(RuntimeKeys::exitCode, static_cast<std::int64_t>(found->second.exitCode));
  reply.set(RuntimeKeys::exitedAt, JSONCoding::Date::fromSystemTime(found->second.exitedAt));
  return reply;
}

// Answers before the bootstrap and after the stop too. Status, attachments and start date are read
// under one lock, so they belong to the same moment.
XPCMessage SandboxService::state(const XPCMessage& request) {
  RuntimeClient::SandboxSnapshot snapshot{RuntimeStatus::stopped, {}, {}};
  {
    std::lock_guard lock(mutex_);
    snapshot.status = status_;
    snapshot.networks = attachments_;
    if (configuration_.containerConfiguration)
      snapshot.containers.emplace_back(*configuration_.containerConfiguration, status_, attachments_,
                                       startedDate_);
  }
  XPCMessage reply = request.reply();
  ContainerXPC::setJSON(reply, RuntimeKeys::snapshot, snapshot);
  return reply;
}

XPCMessage SandboxService::statistics(const XPCMessage& request) {
  const auto container = runningContainer("read statistics");
  XPCMessage reply = request.reply();
  ContainerXPC::setJSON(reply, RuntimeKeys::statistics,
                        statsOf(container->statistics(Vantrel::StatCategory::all)));
  return reply;
}

XPCMessage SandboxService::dial(const XPCMessage& request) {
  const auto port = request.uint64(RuntimeKeys::port);
  // The port must fit in 32 bits, or the cast below would reach another one: 4294967297 would
  // become 1.
  if (port > 0xffffffffu) throw VantrelError(VantrelError::Code::invalidArgument, "invalid vsock port");
  const auto container = runningContainer("dial");
  const auto connection = container->dialVsock(static_cast<std::uint32_t>(port));
  XPCMessage reply = request.reply();
  reply.set(RuntimeKeys::fd, connection);
  return reply;
}

XPCMessage SandboxService::copyIn(const XPCMessage& request) {
  const auto source = requiredString(request, RuntimeKeys::sourcePath);
  const auto destination = requiredString(request, RuntimeKeys::destinationPath);
  const auto mode = request.uint64(RuntimeKeys::fileMode);
  // 07777 covers the nine permission bits with set-user-ID, set-group-ID and sticky; file type
  // bits, such as 0100000, are refused.
  if (mode > 07777) throw VantrelError(VantrelError::Code::invalidArgument, "invalid file mode");
  runningContainer("copy into the container")
      ->copyIn(source, destination, static_cast<std::uint32_t>(mode),
               request.boolean(RuntimeKeys::createParents));
  return request.reply();
}

XPCMessage SandboxService::copyOut(const XPCMessage& request) {
  const auto source = requiredString(request, RuntimeKeys::sourcePath);
  const auto destination = requiredString(request, RuntimeKeys::destinationPath);
  runningContainer("copy out of the container")
      ->copyOut(source, destination, request.boolean(RuntimeKeys::createParents));
  return request.reply();
}

XPCMessage SandboxService::snapshotDisk(const XPCMessage& request) {
  const fs::path image = requiredString(request, RuntimeKeys::imagePath);
  const fs::path destination = requiredString(request, RuntimeKeys::destinationPath);
  // Only the container's own disks: the service copies nothing else.
  const auto isDisk = [&](const std::optional<ContainerResource::Filesystem>& disk) {
    // The paths are compared as normalised text, without looking at the filesystem:
    // /c/x/../disk.img matches /c/disk.img, while the path of a link to it does not.
    return disk && disk->isBlock() && image.lexically_normal() == fs::path(disk->source).lexically_normal();
  };
  const bool writableLayer = isDisk(configuration_.containerWritableLayer);
  if (!writableLayer && !isDisk(configuration_.containerRootFilesystem))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "'" + image.string() + "' is not a disk of container " + id_);
  const auto copy = [&] { copyIntoPlace(image, destination); };
  std::shared_ptr<Vantrel::LinuxContainer> container;
  {
    std::lock_guard lock(mutex_);
    // Before the init process is started, or when the sandbox is not running, `container` stays
    // empty and the image is copied without a freeze.
    if (container_ && status_ == RuntimeStatus::running && initStarted_) container = container_;
  }
  if (!container) {
    copy();
    return request.reply();
  }
  // A frozen filesystem has everything on its disk and takes no writes
  // until it is thawed.
  const auto operate = [&](Vantrel::FilesystemOperation operation) {
    if (writableLayer)
      container->writableLayerOperation(operation);
    else
      container->filesystemOperation(operation, "/");
  };
  // If the freeze throws, nothing is copied and no thaw follows. After it both ways out thaw, as a
  // filesystem left frozen would go on blocking the container's writes.
  operate(Vantrel::FilesystemOperation::freeze);
  try {
    copy();
  } catch (...) {
    operate(Vantrel::FilesystemOperation::thaw);
    throw;
  }
  operate(Vantrel::FilesystemOperation::thaw);
  return request.reply();
}

XPCMessage SandboxService::stop(const XPCMessage& request) {
  const auto options =
      optionalJSON<ContainerResource::ContainerStopOptions>(request, RuntimeKeys::stopOptions);
  std::lock_guard lifecycle(lifecycleMutex_);
  stopLocked(options.value_or(ContainerResource::ContainerStopOptions::default_));
  return request.reply();
}

// Stops without a grace period, for the destructor, shutdown and the end of the init process. With
// the init process still running, SIGKILL goes out, a wait of 0 seconds follows, and then comes
// stopLocked's own SIGKILL with its longer wait.
void SandboxService::stopSandbox() {
  std::lock_guard lifecycle(lifecycleMutex_);
  stopLocked(ContainerResource::ContainerStopOptions(0, "SIGKILL"));
}

// The caller holds lifecycleMutex_. The stop has three phases: signal the init process and wait
// for it, stop the sandbox, record the processes that never ran. A sandbox that is not running is
// left as it is, so a repeated stop does nothing. mutex_ is free while the sandbox stops, since
// recordExit needs it to report exits.
void SandboxService::stopLocked(const std::optional<ContainerResource::ContainerStopOptions>& options) {
  ContainerLog::StepTimes times(log_, "runtime stop");
  std::shared_ptr<Vantrel::LinuxContainer> container;
  bool initRuns;
  {
    std::lock_guard lock(mutex_);
    if (!container_ || status_ != RuntimeStatus::running) return;
    container = container_;
    initRuns = initStarted_ && !exits_.contains(id_);
  }
  if (initRuns && options) {
    std::string signal = "SIGTERM";
    // The request's signal goes before the container's stopSignal, and that before SIGTERM. An
    // unknown name or a failed kill is only logged; the SIGKILL below still follows when the grace
    // period runs out.
    if (options->signal)
      signal = *options->signal;
    else if (configuration_.containerConfiguration && configuration_.containerConfiguration->stopSignal)
      signal = *configuration_.containerConfiguration->stopSignal;
    try {
      container->kill(signalOf(signal));
    } catch (const std::exception& error) {
      spdlog::warn("signalling container {} failed: {}", id_, error.what());
    }
    // A negative timeout counts as 0: -1 leads straight to SIGKILL unless the exit is already on
    // record.
    const auto grace = std::chrono::seconds(std::max(0, options->timeoutInSeconds));
    if (!waitForExit(id_, grace)) {
      try {
        container->kill(SIGKILL);
      } catch (const std::exception& error) {
        spdlog::warn("killing container {} failed: {}", id_, error.what());
      }
      waitForExit(id_, killGrace);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // From here on runningContainer refuses new work; during the grace period requests such as
    // exec and kill could still get through.
    status_ = RuntimeStatus::stopping;
  }
  times.mark("init process end");
  std::exception_ptr failure;
  try {
    container->stop();
  } catch (...) {
    // Kept until the state is settled: waiters must still learn of the end when the sandbox failed
    // to stop.
    failure = std::current_exception();
  }
  times.mark("sandbox stop");
  // Processes that never ran (the init included) end with the sandbox; those
  // that ran are reported by the exit monitor.
  std::vector<std::string> neverRan;
  {
    std::lock_guard lock(mutex_);
    status_ = RuntimeStatus::stopped;
    // The ids are copied because pending_ is cleared here, while recordExit locks mutex_ itself
    // and so has to be called after this block.
    if (!initStarted_) neverRan.push_back(id_);
    for (const auto& [processID, pending] : pending_) neverRan.push_back(processID);
    pending_.clear();
  }
  // The exit code -1 ends the requests waiting for these processes. For the init process the call
  // also closes its log streams and starts stopper_, which waits until the caller lets go of
  // lifecycleMutex_.
  for (const auto& processID : neverRan) recordExit(processID, Vantrel::ExitStatus(-1));
  if (failure) std::rethrow_exception(failure);
}

// Stops first: if that throws, the flag stays unset, the callback is not called and the error
// passes on. Otherwise waiters still without an exit end as interrupted. The callback runs before
// the reply is built, so ending the program inside it would lose the reply.
XPCMessage SandboxService::shutdown(const XPCMessage& request) {
  stopSandbox();
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
  }
  exited_.notify_all();
  if (onShutdown_) onShutdown_();
  return request.reply();
}

}  // namespace runtimelinux
