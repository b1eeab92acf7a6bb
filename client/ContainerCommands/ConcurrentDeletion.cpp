/*
 * Runs one thread per name, with a single mutex guarding standard output, the log and the list of
 * failures.
 */
#include "ContainerCommands/ConcurrentDeletion.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

std::vector<std::string> deleteConcurrently(const std::vector<std::string>& names,
                                            const std::function<void(const std::string&)>& deleteOne,
                                            ContainerLog::Logger log, const std::string& failureMessage) {
  std::mutex mutex;
  std::vector<std::string> failed;
  {
    // Leaving this scope joins every jthread, so the list is complete and no longer shared when it
    // is returned.
    std::vector<std::jthread> deletions;
    for (const auto& name : names) {
      deletions.emplace_back([&, name] {
        // Nothing may escape a thread's function, since that would terminate the process; hence
        // the catch-all.
        try {
          deleteOne(name);
          const std::string line = name + "\n";
          std::lock_guard lock(mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        } catch (...) {
          const std::string error = describeError(std::current_exception());
          std::lock_guard lock(mutex);
          log.error(failureMessage, ContainerLog::Metadata{{"id", name}, {"error", error}});
          failed.push_back(name);
        }
      });
    }
  }
  return failed;
}

}  // namespace ContainerCommands
