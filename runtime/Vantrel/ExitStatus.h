// How a guest process ended: its exit code and when it exited.
#pragma once

#include <chrono>
#include <cstdint>

namespace Vantrel {

struct ExitStatus {
  std::int32_t exitCode = 0;
  std::chrono::system_clock::time_point exitedAt;

  // Stamped with the current time.
  explicit ExitStatus(std::int32_t exitCode)
      : exitCode(exitCode), exitedAt(std::chrono::system_clock::now()) {}
  ExitStatus(std::int32_t exitCode, std::chrono::system_clock::time_point exitedAt)
      : exitCode(exitCode), exitedAt(exitedAt) {}
};

}  // namespace Vantrel
