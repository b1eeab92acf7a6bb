// Whether the API server is up, and the roots and versions it reports. A
// missing or silent server fails the call: that is the liveness probe.
#pragma once

#include <chrono>
#include <optional>

#include "Services/ContainerAPIService/Client/SystemHealth.h"

namespace ContainerAPIClient {

struct ClientHealthCheck {
  ClientHealthCheck() = delete;

  // Without a time-out it waits for the reply without limit. The roots must
  // arrive as file URLs; a missing or unreadable value fails the whole call
  // with "failed to decode <key> in health check".
  static SystemHealth ping(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
};

}  // namespace ContainerAPIClient
