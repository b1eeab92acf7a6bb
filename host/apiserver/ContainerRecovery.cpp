// The container service's start: what it knows of its containers, and what
// a server killed before it left running.
#include <filesystem>

#include "ContainerResource/Volume.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ContainerLive.h"
#include "apiserver/ResourceStores.h"
#include "sandbox/Settings.h"
#include "sandbox/Sweep.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerResource::RuntimeStatus;

namespace {

// Long enough for a busy runtime service to answer, short enough that a
// start with many gone services is not held up for long.
constexpr std::chrono::seconds reconnectLimit{5};

}  // namespace

ContainerService::ContainerService(ResourceStores& stores, NetworkService& networks, RuntimeServices runtimes,
                                   MachineServiceSender machineService, std::string defaultInitImage,
                                   std::shared_ptr<ContainerNetworking> networking, ContainerLog::Logger log)
    : stores_(stores),
      networks_(networks),
      runtimes_(std::move(runtimes)),
      machineService_(std::move(machineService)),
      defaultInitImage_(std::move(defaultInitImage)),
      networking_(networking ? std::move(networking) : std::make_shared<ContainerNetworking>()),
      log_(std::move(log)),
      spareLayer_(stores_.containers.path().parent_path() / "spare-layers",
                  ContainerResource::VolumeStorage::defaultVolumeSizeBytes, log_),
      deletedLayers_(stores_.containers.path().parent_path() / "deleted-layers", log_) {
  for (const auto& container : stores_.containers.list()) live_[container.id()] = std::make_shared<Live>();
  // A directory without a record is a create that a crash cut short.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(stores_.containers.path(), error)) {
    const auto id = entry.path().filename().string();
    if (live_.contains(id)) continue;
    log_.warning("removing an unfinished container", ContainerLog::Metadata{{"id", id}});
    fs::remove_all(entry.path(), error);
  }
}

void ContainerService::recover() {
  bool sweep = false;
  for (const auto& snapshot : stores_.containers.list()) {
    const auto& id = snapshot.id();
    const auto& runtime = snapshot.configuration.runtimeHandler;
    const auto container = live(id);
    // Whatever ran before has used its service: a bootstrap starts afresh.
    container->used = true;
    if (snapshot.status != RuntimeStatus::running) continue;

    // A service that answers but runs no sandbox is not the one that ran it
    // (launchd starts a service again on demand), or its init process ended
    // meanwhile; either way the container has stopped.
    std::optional<RuntimeClient::RuntimeClient> client;
    try {
      client = runtimes_.connect(runtime, id, reconnectLimit);
      if (client->state().status != RuntimeStatus::running) client.reset();
    } catch (const std::exception& error) {
      log_.warning("the runtime service of a running container is gone",
                   ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
      client.reset();
    }
    if (!client) {
      sweep = true;
      try {
        runtimes_.deregister(runtime, id);
      } catch (const std::exception& error) {
        log_.warning("failed to end a runtime service",
                     ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
      }
      setStatus(id, RuntimeStatus::stopped);
      networking_->stopped(stored(id));
      continue;
    }
    {
      std::lock_guard lock(container->mutex);
      container->runtime = client;
      container->run = 1;
      container->initStarted = snapshot.startedDate.has_value();
    }
    log_.info("found a running container", ContainerLog::Metadata{{"id", id}});
    if (container->initStarted) watchExit(id, container, 1);
    try {
      networking_->started(stored(id));
    } catch (const std::exception& error) {
      log_.error("failed to restore a running container's networking",
                 ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
    }
  }
  if (!sweep) return;
  const auto report = sandbox::sweepSandboxes(sandbox::Settings::current().stateRoot);
  for (const auto& id : report.incomplete)
    log_.warning("not everything a gone sandbox left could be removed", ContainerLog::Metadata{{"id", id}});
}

}  // namespace apiserver
