// The exit statuses of service containers that a later service waits on
// ("service_completed_successfully"): one process-wide registry that keeps,
// per container, a wait for its started process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Compose {

class ExitWait;

// What the registry needs of a started process: a wait for its exit status
// that returns once it has exited and throws when it cannot tell. The
// container service's start wraps the container's init process in one.
class ExitWaitable {
 public:
  virtual ~ExitWaitable() = default;
  virtual std::int32_t wait() = 0;
};

}  // namespace Compose

class ComposeExitCodes {
 public:
  // The most containers remembered; the oldest registration goes first.
  static constexpr std::size_t capacity = 64;

  // The application's one registry.
  static ComposeExitCodes& shared();

  ComposeExitCodes() = default;
  ComposeExitCodes(const ComposeExitCodes&) = delete;
  ComposeExitCodes& operator=(const ComposeExitCodes&) = delete;

  // Starts waiting for `process` to exit and remembers the wait under the
  // container id, replacing (and cancelling) an earlier one. Returns once the
  // wait has begun.
  void registerProcess(const std::string& id, std::shared_ptr<Compose::ExitWaitable> process);

  // The exit status of the process registered under `id`, waiting for it if
  // need be; none when nothing is registered, the wait failed or was
  // cancelled. The entry stays, so the same answer can be asked for again.
  std::optional<std::int32_t> exitCode(const std::string& id);

  // The registered ids, oldest first.
  std::vector<std::string> order() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Compose::ExitWait>> waits_;
  std::vector<std::string> order_;
};
