/*
 * One thread sleeps in poll() on a signalfd and an eventfd, and after each wake-up that is not a
 * stop it reaps what has ended with waitpid(-1). An end goes into tracked_ when its pid is
 * registered there, and otherwise into the bounded orphans_, where adopt() can still claim it.
 * mutex_ guards both maps and is held while a child is started as well as while one is reaped.
 */
#include "ChildReaper.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace agent {

namespace {

sigset_t childSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  return set;
}

constexpr std::size_t maximumOrphans = 256;

// exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int toExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

void ChildReaper::blockChildSignals() {
  const sigset_t set = childSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ChildReaper::ChildReaper() {
  const sigset_t set = childSignals();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Started last, because run() uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The flag is set before this write, so the woken thread is sure to see it and leave its loop.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void ChildReaper::run() {
  for (;;) {
    // Children that ended before the first signal are collected too.
    collect();
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    signalfd_siginfo info;
    // Pending SIGCHLDs merge, so one record may stand for several children. The records are only
    // drained to let poll() sleep again; collect() finds the children themselves, and one that
    // ends after its last waitpid() raises a new signal.
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
    }
  }
}

void ChildReaper::collect() {
  for (;;) {
    // Taken before waitpid(), so a child started by a track() still in progress cannot be reaped
    // before its pid is in tracked_.
    std::lock_guard lock(mutex_);
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    // 0 means that the remaining children still run, -1 that there are none.
    if (pid <= 0) return;
    const Exit exit{toExitCode(status), std::chrono::system_clock::now()};
    const auto found = tracked_.find(pid);
    if (found == tracked_.end()) {
      // An orphan, or a child nobody waits for: kept a while for adopt().
      if (orphans_.insert_or_assign(pid, exit).second) orphanOrder_.push_back(pid);
      while (orphanOrder_.size() > maximumOrphans) {
        orphans_.erase(orphanOrder_.front());
        orphanOrder_.pop_front();
      }
      continue;
    }
    found->second = exit;
    ended_.notify_all();
  }
}

pid_t ChildReaper::track(const std::function<pid_t()>& start) {
  // Held while start() runs, so start() must not call back into this object.
  std::lock_guard lock(mutex_);
  const pid_t pid = start();
  if (pid > 0) tracked_.emplace(pid, std::nullopt);
  return pid;
}

void ChildReaper::adopt(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto ended = orphans_.find(pid);
  if (ended == orphans_.end()) {
    tracked_.emplace(pid, std::nullopt);
    return;
  }
  tracked_.insert_or_assign(pid, ended->second);
  orphans_.erase(ended);
  ended_.notify_all();
}

ChildReaper::Exit ChildReaper::wait(pid_t pid) {
  std::unique_lock lock(mutex_);
  const auto found = tracked_.find(pid);
  if (found == tracked_.end())
    throw std::system_error(ECHILD, std::generic_category(), "not a tracked child");
  // Sleeping releases the mutex, which lets collect() store the end.
  ended_.wait(lock, [&] { return found->second.has_value(); });
  const Exit exit = *found->second;
  tracked_.erase(found);
  return exit;
}

std::optional<ChildReaper::Exit> ChildReaper::poll(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto found = tracked_.find(pid);
  // An unknown pid and a child that still runs both give an empty result.
  if (found == tracked_.end()) return std::nullopt;
  return found->second;
}

void ChildReaper::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  tracked_.erase(pid);
}

}  // namespace agent
