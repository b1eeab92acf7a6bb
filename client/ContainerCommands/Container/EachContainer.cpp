/*
 * Runs one thread per id and gathers the outcomes under a single mutex, which keeps printed lines
 * whole and guards the failure list.
 */
#include "ContainerCommands/Container/EachContainer.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "ContainerCommands/AggregateError.h"

namespace ContainerCommands {

void actOnEachContainer(const std::vector<std::string>& ids, const std::function<void(const std::string& id)>& action) {
  std::mutex mutex;
  std::vector<std::exception_ptr> failures;
  {
    std::vector<std::jthread> actions;
    for (const auto& id : ids)
      actions.emplace_back([&, id] {
        try {
          // Runs outside the lock; holding it here would make the actions take turns.
          action(id);
          const std::string line = id + "\n";
          std::lock_guard lock(mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        } catch (...) {
          std::lock_guard lock(mutex);
          failures.push_back(std::current_exception());
        }
      });
  }
  // Needs no lock, since leaving the block above joined every thread.
  if (!failures.empty()) throw AggregateError(std::move(failures));
}

}  // namespace ContainerCommands
