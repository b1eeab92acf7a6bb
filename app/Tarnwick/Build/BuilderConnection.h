// The way to a builder that answers: dial the builder container, and when
// that or the builder's first answer fails, start the builder container once
// and try again every 5 seconds until 300 seconds have passed. The dial, the
// builder start and the clock are pieces of their own so that the rules can
// be followed on a clock that is not the wall's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "Tarnwick/Build/BuildService.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerBuild {
class Builder;
}

namespace BuildService {

class BuilderConnection {
 public:
  using Duration = std::chrono::nanoseconds;

  static constexpr std::chrono::seconds deadline{300};
  static constexpr std::chrono::seconds pauseBetweenAttempts{5};

  // A socket connected to the builder's port in the builder container.
  std::function<VantrelOS::UniqueDescriptor()> dial;
  // Brings the builder container up.
  std::function<void()> startBuilder;
  // A monotonic clock that keeps counting while the machine sleeps.
  std::function<Duration()> now;
  // Waits the duration; throws VantrelExtras::CancellationError on a stop request.
  std::function<void(Duration, std::stop_token)> pause;

  // Through the platform: port 8088 of the container "buildkit", the
  // `builder start` command with its defaults, the boot-time clock.
  static BuilderConnection platform();

  // A builder client that has answered one info request. Fails with the
  // CLIError "build" / "timed out waiting for the builder to start", or with
  // the builder start's or the pause's own failure.
  std::unique_ptr<ContainerBuild::Builder> connect(const ProgressSink& progress, std::stop_token stop) const;
};

}  // namespace BuildService
