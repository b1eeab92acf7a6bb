// A container's processes: the bootstrap of its sandbox with the init
// process, further processes, signals, terminal sizes, exits and the logs.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ContainerLog/StepTimes.h"
#include "ContainerResource/Bundle.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ContainerLive.h"
#include "apiserver/NetworkService.h"
#include "apiserver/PlatformNetworking.h"
#include "apiserver/ResourceStores.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerResource::RuntimeStatus;
using Code = VantrelError::Code;

// Requires both the in-memory entry and the stored record. The shared pointer lets a caller go on
// using the entry's locks after a concurrent delete has erased it from the map.
std::shared_ptr<ContainerService::Live> ContainerService::live(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = live_.find(id);
  if (found == live_.end() || !stores_.containers.retrieve(id))
    throw VantrelError(Code::notFound, "container " + id + " not found");
  return found->second;
}

ContainerResource::ContainerSnapshot ContainerService::stored(const std::string& id) {
  auto snapshot = stores_.containers.retrieve(id);
  if (!snapshot) throw VantrelError(Code::notFound, "container " + id + " not found");
  return std::move(*snapshot);
}

// Reads the whole record, changes it and writes it back. Without a date the stored start date
// stays as it was, and a deleted container makes stored() throw notFound.
void ContainerService::setStatus(const std::string& id, RuntimeStatus status,
                                 std::optional<JSONCoding::Date> startedDate) {
  auto snapshot = stored(id);
  snapshot.status = status;
  if (startedDate) snapshot.startedDate = startedDate;
  stores_.containers.update(snapshot);
}

// Hands out a copy of the client, so that the caller's request runs without the mutex and a slow
// one does not block others. A bootstrapped container whose init process has not started yet
// passes too, which startProcess relies on. The operation completes the message, as in "cannot
// dial port 80: container web is not running".
RuntimeClient::RuntimeClient ContainerService::running(const std::string& id, const std::string& operation) {
  const auto container = live(id);
  std::lock_guard lock(container->mutex);
  if (!container->runtime || container->initExit)
    throw VantrelError(Code::invalidState, "cannot " + operation + ": container " + id + " is not running");
  return *container->runtime;
}

void ContainerService::bootstrap(const std::string& id, Stdio stdio,
                                 const std::map<std::string, std::string>& dynamicEnv) {
  ContainerLog::StepTimes times(log_, "bootstrap");
  const auto container = live(id);
  std::lock_guard lifecycle(container->lifecycle);
  const auto snapshot = stored(id);
  if (snapshot.status == RuntimeStatus::running)
    throw VantrelError(Code::invalidState, "container " + id + " is already running");
  const auto& runtime = snapshot.configuration.runtimeHandler;
  const fs::path path = directory(id);
  {
    std::lock_guard lock(container->mutex);
    if (container->used) {
      // The old client must go before initExit is cleared below; with both a client and no exit
      // status, running() would take the ended run for a live one.
      container->runtime.reset();
      runtimes_.deregister(runtime, id);
      runtimes_.register_(runtime, id, path);
      // Cleared once the new registration has succeeded, so that a failure above makes the next
      // bootstrap register again.
      container->used = false;
    }
  }
  times.mark("lookup");
  auto client = runtimes_.connect(runtime, id);
  times.mark("runtime service connection");
  const auto networks = networkBootstrapInfos(snapshot, networks_.list());
  times.mark("networks");

  {
    std::lock_guard lock(container->mutex);
    // Set before the runtime is asked to boot, so that a failed attempt also leads to a fresh
    // service next time. A failure while connecting or gathering the networks comes earlier and
    // leaves the registered service to be used again.
    container->used = true;
    ++container->run;
    container->initStarted = false;
    container->initExit.reset();
  }
  // The runtime service writes the init process's output to the log
  // itself, so the log goes on while this server is down.
  client.bootstrap(stdio, networks, dynamicEnv);
  times.mark("runtime bootstrap");
  // The service holds the client's descriptors now. Ours close, so that the
  // client sees its streams end with the process.
  stdio.clear();
  {
    std::lock_guard lock(container->mutex);
    // Published after the boot succeeded: until then running() refuses the container and wait()
    // reports it as not running.
    container->runtime = client;
  }
  setStatus(id, RuntimeStatus::running);
  try {
    networking_->started(stored(id));
  } catch (...) {
    try {
      // The lifecycle lock is already held, hence not stop(). The init process has not started, so
      // the stop is recorded with status 0, and the networking failure is what the caller gets.
      stopLocked(id, *container, ContainerResource::ContainerStopOptions(0, "KILL"));
    } catch (const std::exception& error) {
      log_.error("failed to stop a container whose networking failed",
                 ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
    }
    throw;
  }
  times.mark("networking");
}

void ContainerService::createProcess(const std::string& id, const std::string& processID,
                                     const ContainerResource::ProcessConfiguration& configuration,
                                     const Stdio& stdio) {
  running(id, "create process " + processID).createProcess(processID, configuration, stdio);
}

// The init process goes by the container's own id; other ids are passed straight to the runtime
// service. For the init process this also records the start and begins watching for its end.
void ContainerService::startProcess(const std::string& id, const std::string& processID) {
  const auto client = running(id, "start process " + processID);
  if (processID != id) {
    client.startProcess(processID);
    return;
  }
  const auto container = live(id);
  std::uint64_t run;
  {
    std::lock_guard lock(container->mutex);
    if (container->initStarted)
      throw VantrelError(Code::invalidState, "container " + id + " is already started");
    // Noted before the start, so that the failure path and the watch speak of this run even if a
    // later bootstrap has raised the counter.
    run = container->run;
  }
  ContainerLog::StepTimes times(log_, "start");
  try {
    client.startProcess(id);
  } catch (...) {
    // A container whose init process cannot start does not run.
    try {
      // The lifecycle lock is not held here, so the locking variant is the right one.
      stop(id, ContainerResource::ContainerStopOptions(0, "KILL"));
    } catch (const std::exception& error) {
      log_.warning("a container whose init process failed to start did not stop",
                   ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
    }
    // Takes effect when the stop failed before recording an end. After a successful stop initExit
    // is already set, to status 0 because initStarted is still false, and this call returns false.
    markStopped(id, *container, run, Vantrel::ExitStatus(-1));
    throw;
  }
  {
    std::lock_guard lock(container->mutex);
    container->initStarted = true;
  }
  times.mark("runtime start");
  setStatus(id, RuntimeStatus::running, JSONCoding::Date::now());
  // Begun after the running status is written, so that the stop this watch records for a process
  // that ends at once is not overwritten by it.
  watchExit(id, container, run);
  times.mark("record");
}

// Waits on a detached thread for the init process to end. The captured shared pointers keep the
// service and the live entry alive until then, so the service itself must be owned by a
// shared_ptr.
void ContainerService::watchExit(const std::string& id, std::shared_ptr<Live> container, std::uint64_t run) {
  std::thread([self = shared_from_this(), id, container = std::move(container), run] {
    std::optional<RuntimeClient::RuntimeClient> client;
    {
      std::lock_guard lock(container->mutex);
      client = container->runtime;
    }
    // The client is gone when the container was deleted before this thread got to run.
    if (!client) return;
    std::optional<Vantrel::ExitStatus> status;
    try {
      status = client->wait(id);
    } catch (const std::exception& error) {
      // The service went away: the container cannot run on without it.
      self->log_.error("lost the runtime service of a running container",
                       ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
      status = Vantrel::ExitStatus(-1);
    }
    self->afterInitExit(id, container, run, *status);
  }).detach();
}

// Both the watch and processExited end up here, possibly for the same exit; the lifecycle lock
// puts them in turn and markStopped lets one of them through. Failures past that point are logged,
// since the watching thread has no caller to take an exception.
void ContainerService::afterInitExit(const std::string& id, const std::shared_ptr<Live>& container,
                                     std::uint64_t run, const Vantrel::ExitStatus& status) {
  ContainerLog::StepTimes times(log_, "exit");
  std::lock_guard lifecycle(container->lifecycle);
  if (!markStopped(id, *container, run, status)) return;
  times.mark("stop record");
  bool autoRemove = false;
  try {
    autoRemove = ContainerResource::Bundle(directory(id))
                     .load<ContainerResource::ContainerCreateOptions>("options.json")
                     .autoRemove();
  } catch (const std::exception& error) {
    log_.error("failed to read a container's create options",
               ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
  }
  if (!autoRemove) return;
  try {
    // Called with the lifecycle lock held, which delete_ would try to take again.
    deleteLocked(id, *container, true);
    times.mark("removal");
  } catch (const std::exception& error) {
    log_.error("failed to remove a container after its process ended",
               ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
  }
}

// Records the end of a run once, and returns whether this call was the one that did. Say the watch
// of run 1 is late, and a stop followed by a bootstrap has made the counter 2: 1 differs from 2,
// so the old status is dropped and the new run stays untouched.
bool ContainerService::markStopped(const std::string& id, Live& container, std::uint64_t run,
                                   const Vantrel::ExitStatus& status) {
  {
    std::lock_guard lock(container.mutex);
    if (container.deleted || container.run != run || container.initExit) return false;
    container.initExit = status;
  }
  // Waiters need just initExit, so they are woken before the record is written and even if writing
  // it fails.
  container.changed.notify_all();
  try {
    setStatus(id, RuntimeStatus::stopped);
    networking_->stopped(stored(id));
  } catch (const std::exception& error) {
    log_.error("failed to record a container's stop",
               ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
  }
  log_.info("container stopped",
            ContainerLog::Metadata{{"id", id}, {"exitCode", std::to_string(status.exitCode)}});
  // True even when the record could not be written, so that afterInitExit still goes on to
  // automatic removal.
  return true;
}

void ContainerService::processExited(const std::string& id, const std::string& processID,
                                     const Vantrel::ExitStatus& status) {
  const auto container = live(id);
  if (processID != id) return;
  std::uint64_t run;
  std::optional<RuntimeClient::RuntimeClient> client;
  {
    std::lock_guard lock(container->mutex);
    // An end that is already recorded, or one reported before the start was, needs no action.
    if (!container->initStarted || container->initExit) return;
    run = container->run;
    // Copied so that the runtime service is asked for its state without the mutex held.
    client = container->runtime;
  }
  // Told, not trusted: a container whose service still runs its sandbox has
  // not stopped.
  if (client && client->state().status == RuntimeStatus::running) {
    log_.warning("ignoring the reported end of a container that still runs",
                 ContainerLog::Metadata{{"id", id}});
    return;
  }
  afterInitExit(id, container, run, status);
}

// For the init process this waits on the live entry instead of the runtime service, so it still
// answers after the container has stopped, until the next bootstrap clears the status. Other
// processes are waited for at the runtime service and need a running container.
Vantrel::ExitStatus ContainerService::wait(const std::string& id, const std::string& processID) {
  const auto container = live(id);
  if (processID != id) return running(id, "wait for process " + processID).wait(processID);
  std::unique_lock lock(container->mutex);
  if (!container->runtime && !container->initExit)
    throw VantrelError(Code::invalidState, "container " + id + " is not running");
  container->changed.wait(lock, [&] { return container->initExit || container->deleted; });
  // The exit status is looked at before the deletion, so that a waiter on a container stopped by a
  // forced delete still gets the status.
  if (!container->initExit) throw VantrelError(Code::notFound, "container " + id + " was deleted");
  return *container->initExit;
}

void ContainerService::kill(const std::string& id, const std::string& processID, const std::string& signal) {
  running(id, "signal process " + processID).kill(processID, signal);
}

void ContainerService::resize(const std::string& id, const std::string& processID,
                              VantrelOS::Terminal::Size size) {
  running(id, "resize process " + processID).resize(processID, size);
}

// Asks live() and not running(), so the logs of a stopped container can be read too. The process
// output comes first and the boot log second.
std::array<VantrelOS::FileHandle, 2> ContainerService::logs(const std::string& id) {
  live(id);
  const fs::path path = directory(id);
  const auto open = [](const fs::path& file) {
    // Made when missing, so that a container that never ran has empty logs.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
      throw VantrelError(Code::internalError, "cannot open " + file.string() + ": " + std::strerror(errno));
    return VantrelOS::FileHandle(descriptor, true);
  };
  return {open(path / outputLogName), open(path / bootLogName)};
}

}  // namespace apiserver
