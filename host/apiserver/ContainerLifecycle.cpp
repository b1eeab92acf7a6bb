// Stopping and deleting containers, and their state.
#include "ContainerLog/StepTimes.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ContainerLive.h"
#include "apiserver/ResourceStores.h"

namespace apiserver {

using ContainerResource::RuntimeStatus;
using Code = VantrelError::Code;

// Holds the lifecycle lock for the whole stop. Code that already holds it calls stopLocked
// directly, since a std::mutex cannot be locked twice by one thread.
void ContainerService::stop(const std::string& id, const ContainerResource::ContainerStopOptions& options) {
  const auto container = live(id);
  std::lock_guard lifecycle(container->lifecycle);
  stopLocked(id, *container, options);
}

void ContainerService::stopLocked(const std::string& id, Live& container,
                                  const ContainerResource::ContainerStopOptions& options) {
  std::optional<RuntimeClient::RuntimeClient> client;
  std::uint64_t run;
  bool started;
  {
    std::lock_guard lock(container.mutex);
    // Stopping a container that has no runtime or has already ended is no error and changes
    // nothing.
    if (!container.runtime || container.initExit) return;
    client = container.runtime;
    run = container.run;
    started = container.initStarted;
  }
  client->stop(options);
  // The service keeps the init process's status: this wait answers at once.
  // An init process that never started has no status of its own.
  const auto status = started ? client->wait(id) : Vantrel::ExitStatus(0);
  // Passing the run noted above ties this status to the run that was stopped.
  markStopped(id, container, run, status);
}

void ContainerService::delete_(const std::string& id, bool force) {
  const auto container = live(id);
  std::lock_guard lifecycle(container->lifecycle);
  deleteLocked(id, *container, force);
}

void ContainerService::deleteLocked(const std::string& id, Live& container, bool force) {
  ContainerLog::StepTimes times(log_, "delete");
  // Read up front because the runtime handler is still needed below, and a missing record ends the
  // deletion before anything is touched.
  const auto snapshot = stored(id);
  bool runs;
  {
    std::lock_guard lock(container.mutex);
    runs = container.runtime && !container.initExit;
  }
  // The record can still say running after the init process has ended, when writing the stopped
  // status failed, so both are looked at.
  if (runs || snapshot.status == RuntimeStatus::running) {
    if (!force)
      throw VantrelError(Code::invalidState,
                         "container " + id + " is running; stop it first or delete it with force");
    try {
      stopLocked(id, container, ContainerResource::ContainerStopOptions(0, "KILL"));
    } catch (const std::exception& error) {
      // Ending the runtime service below ends its sandbox all the same.
      log_.warning("a container to be deleted did not stop",
                   ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
    }
  }

  times.mark("stop");
  std::optional<RuntimeClient::RuntimeClient> client;
  {
    std::lock_guard lock(container.mutex);
    // Set in the same locked step that takes the client away: from here running() refuses the
    // container and a late markStopped returns false.
    container.deleted = true;
    client = std::exchange(container.runtime, std::nullopt);
  }
  // Wakes callers blocked in wait(), which get the exit status if one was recorded and notFound
  // otherwise.
  container.changed.notify_all();
  if (client) {
    try {
      client->shutdown();
    } catch (const std::exception& error) {
      log_.warning("the runtime service did not shut down",
                   ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
    }
  }
  times.mark("runtime shutdown");
  // A failure here leaves the record and the live entry in place, so the container can still be
  // found and deleted again.
  runtimes_.deregister(snapshot.configuration.runtimeHandler, id);
  times.mark("runtime service deregistration");
  deletedLayers_.free(directory(id) / writableLayerName);
  times.mark("writable layer");
  {
    // Both go under the lock that live() takes, so a lookup finds both or neither. The caller's
    // shared pointer keeps the Live object valid beyond the erase.
    std::lock_guard lock(mutex_);
    stores_.containers.delete_(id);
    live_.erase(id);
  }
  times.mark("record");
  log_.info("deleted container", ContainerLog::Metadata{{"id", id}});
}

ContainerResource::ContainerSnapshot ContainerService::state(const std::string& id) {
  live(id);
  return stored(id);
}

}  // namespace apiserver
