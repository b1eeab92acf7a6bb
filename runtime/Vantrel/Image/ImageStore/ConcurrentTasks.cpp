/*
 * Runs numbered work items on a small pool that includes the calling thread. Workers draw indexes
 * from one shared counter under a mutex until the items run out or a stop is requested, either by
 * the caller or by the first failure. The outcome is decided after the pool has been joined.
 */
#include "Vantrel/Image/ImageStore/ConcurrentTasks.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "VantrelExtras/CancellationError.h"

namespace Vantrel {

void runConcurrently(std::size_t count, std::size_t limit,
                     const std::function<void(std::size_t, std::stop_token)>& work,
                     std::stop_token callerStop) {
  std::stop_source stop;
  std::stop_callback forward(callerStop, [&] { stop.request_stop(); });
  std::mutex mutex;
  std::size_t next = 0;
  std::exception_ptr firstFailure;

  const auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard guard(mutex);
        if (stop.stop_requested() || next >= count) return;
        index = next++;
      }
      try {
        work(index, stop.get_token());
      } catch (...) {
        std::lock_guard guard(mutex);
        if (!firstFailure) firstFailure = std::current_exception();
        stop.request_stop();
        return;
      }
    }
  };
  {
    // Leaving this block joins the threads, so next and firstFailure can then be read without the
    // mutex.
    std::vector<std::jthread> threads;
    const std::size_t threadCount = std::min(count, limit);
    // Counting from 1 leaves one place for the caller: 3 items with a limit of 8 give 2 threads
    // plus this one.
    for (std::size_t i = 1; i < threadCount; ++i) threads.emplace_back(worker);
    if (threadCount > 0) worker();
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
  if (callerStop.stop_requested() && next < count) throw VantrelExtras::CancellationError();
}

}  // namespace Vantrel
