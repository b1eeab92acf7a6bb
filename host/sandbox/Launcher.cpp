#include "sandbox/Launcher.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace sandbox {

namespace {

#ifndef CLONE_PIDFD
constexpr std::uint64_t CLONE_PIDFD = 0x00001000;
#endif

// The kernel's clone3 arguments, first version.
struct CloneArguments {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t childTid;
  std::uint64_t parentTid;
  std::uint64_t exitSignal;
  std::uint64_t stack;
  std::uint64_t stackSize;
  std::uint64_t tls;
};

LaunchedProcess cloneChild(const ChildPlan& plan) {
  int pidfd = -1;
  CloneArguments arguments{};
  arguments.flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_PIDFD;
  arguments.pidfd = std::uint64_t(reinterpret_cast<std::uintptr_t>(&pidfd));
  arguments.exitSignal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot make the sandbox process");
  if (pid == 0) runSandboxChild(plan);
  LaunchedProcess launched;
  launched.pid = pid_t(pid);
  launched.pidfd.reset(pidfd);
  return launched;
}

class LauncherThread {
 public:
  LauncherThread() : thread_([this] { run(); }) {}
  ~LauncherThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  LaunchedProcess launch(const ChildPlan& plan) {
    std::packaged_task<LaunchedProcess()> task([&plan] { return cloneChild(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
    return result.get();
  }

 private:
  void run() {
    // Signals belong to the threads that watch for them; a sandbox starts
    // with none blocked anyway.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::packaged_task<LaunchedProcess()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

LaunchedProcess launchSandboxProcess(const ChildPlan& plan) {
  static LauncherThread launcher;
  return launcher.launch(plan);
}

}  // namespace sandbox
