// The one place where the agent collects ended children. As the guest's
// first process it inherits every orphan, so a single thread waits for all
// of them (SIGCHLD through a signalfd) and hands the status of a child the
// agent started to whoever waits for it; orphans are collected and dropped.
// Anything that starts a child does so inside track(), so that no child can
// end before the reaper knows to keep its status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "VantrelOS/UniqueDescriptor.h"

namespace agent {

class ChildReaper {
 public:
  // How a child ended: the exit code, or 128 + the signal for a killed child.
  struct Exit {
    int code = 0;
    std::chrono::system_clock::time_point at;
  };

  // SIGCHLD must already be blocked in every thread (see blockChildSignals).
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Blocks SIGCHLD in the calling thread and in the threads it starts later.
  static void blockChildSignals();

  // Runs `start`, which starts a child and returns its pid, so that the
  // child's end is kept for wait().
  pid_t track(const std::function<pid_t()>& start);
  // Keeps the end of a process the agent did not start but inherits (the
  // process of an OCI runtime that has gone). It may have ended already:
  // the latest ends of such orphans are kept a while for this.
  void adopt(pid_t pid);
  // Blocks until the tracked child has ended; its status is then forgotten.
  Exit wait(pid_t pid);
  // The status when the child has ended, without waiting or forgetting it.
  std::optional<Exit> poll(pid_t pid);
  // Forgets a tracked child (its end is then dropped like an orphan's).
  void forget(pid_t pid);

 private:
  void run();
  void collect();

  VantrelOS::UniqueDescriptor signals_;
  VantrelOS::UniqueDescriptor wake_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<pid_t, std::optional<Exit>> tracked_;
  std::map<pid_t, Exit> orphans_;  // the latest ends nobody waited for
  std::deque<pid_t> orphanOrder_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace agent
