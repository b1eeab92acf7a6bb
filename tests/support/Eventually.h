// A bounded wait for a condition that something else makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls until the condition holds, for at most `limit`; whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testsupport
