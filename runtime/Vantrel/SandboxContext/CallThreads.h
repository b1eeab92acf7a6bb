// The threads that calls run on. A call that ends leaves its thread waiting
// for the next one, so that a server whose process limit is reached (a
// guest's agent after a fork bomb) still answers calls one after another
// with the threads it already has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace Vantrel::SandboxContext {

class CallThreads {
 public:
  // At most `idleLimit` threads wait for work; more end once idle.
  explicit CallThreads(std::size_t idleLimit) : idleLimit_(idleLimit) {}
  // Waits for the work that runs to end; waiting threads end at once.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs `work` on a waiting thread, or on a new one. False, with `work`
  // not run, when there is none waiting and no thread can be started.
  bool run(std::function<void()> work);

  // The one set every server of the process shares; it is never destroyed,
  // as its threads outlive any owner.
  static CallThreads& shared();

 private:
  void serve();

  const std::size_t idleLimit_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace Vantrel::SandboxContext
