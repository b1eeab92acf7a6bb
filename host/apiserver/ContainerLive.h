// What the container service knows of one container beyond its record:
// the connection to its runtime service and how its current run ended.
// Shared by the container service's sources only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Services/Runtime/Client/RuntimeClient.h"
#include "Vantrel/ExitStatus.h"
#include "apiserver/ContainerService.h"

namespace apiserver {

struct ContainerService::Live {
  // Bootstrap, stop and delete one at a time.
  std::mutex lifecycle;

  // The fields below.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<RuntimeClient::RuntimeClient> runtime;
  // The service has booted a sandbox: the next bootstrap needs a fresh one.
  bool used = false;
  // Counts bootstraps, so that the late end of an earlier run is told apart.
  std::uint64_t run = 0;
  bool initStarted = false;
  // How the current run's init process ended.
  std::optional<Vantrel::ExitStatus> initExit;
  bool deleted = false;
};

}  // namespace apiserver
