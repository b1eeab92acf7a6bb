/*
 * Keeps one process-wide Settings under a mutex, building defaults on the first read if none were
 * set.
 */
#include "sandbox/Settings.h"

#include <mutex>
#include <optional>

#include "xpc/RuntimeDirectory.h"

namespace sandbox {

namespace {

std::mutex mutex;
std::optional<Settings> chosen;

}  // namespace

Settings Settings::current() {
  std::lock_guard lock(mutex);
  if (!chosen) {
    Settings defaults;
    defaults.stateRoot = xpc::runtimeDirectory(true) / "sandboxes";
    chosen = defaults;
  }
  // Copied while the lock is held, so a later set() leaves the caller's settings unchanged.
  return *chosen;
}

void Settings::set(Settings settings) {
  std::lock_guard lock(mutex);
  chosen = std::move(settings);
}

}  // namespace sandbox
