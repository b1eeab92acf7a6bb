// What happens on the host around a container's time on its networks: the
// container service calls `started` once a bootstrapped container runs with
// its allocated addresses, and `stopped` once it has stopped (a stop, its
// init process ending, a forced delete, or a restart of the server finding
// its runtime service gone). The default does nothing.
#pragma once

#include "ContainerResource/ContainerSnapshot.h"

namespace apiserver {

class ContainerNetworking {
 public:
  virtual ~ContainerNetworking() = default;

  // `container.networks` holds the addresses allocated at create. A failure
  // fails the bootstrap, which then stops the container again.
  virtual void started(const ContainerResource::ContainerSnapshot& container) { (void)container; }
  // Called once per stop; must not throw.
  virtual void stopped(const ContainerResource::ContainerSnapshot& container) noexcept { (void)container; }
};

}  // namespace apiserver
