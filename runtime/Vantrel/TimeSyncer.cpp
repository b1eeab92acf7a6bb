/*
 * Sends the host's wall-clock time to a guest agent at a fixed interval from one background
 * thread. pause and resume flip a flag the thread reads after each wait, and close stops the
 * thread before closing the agent. mutex_ guards the shared state but is not held during the agent
 * call or a join.
 */
#include "Vantrel/TimeSyncer.h"

#include <sys/time.h>

#include <cerrno>
#include <system_error>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

TimeSyncer::~TimeSyncer() {
  // run takes mutex_ on each round, so joining with it held could deadlock; the task is moved out
  // first.
  std::optional<std::jthread> task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(task_);
  }
  if (task && task->joinable()) {
    task->request_stop();
    task->join();
  }
}

void TimeSyncer::start(Revovid context, std::chrono::nanoseconds interval) {
  std::lock_guard lock(mutex_);
  // A repeated start keeps the first agent and interval until close clears task_.
  if (task_) return;
  context_ = context;
  task_.emplace([this, context, interval](std::stop_token stop) { run(stop, context, interval); });
}

void TimeSyncer::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void TimeSyncer::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

void TimeSyncer::run(std::stop_token stop, Revovid agent, std::chrono::nanoseconds interval) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + interval;
      // The predicate is constantly false, so only the deadline or a stop request ends the wait; a
      // resume takes effect at the next deadline.
      wake_.wait_until(lock, stop, deadline, [] { return false; });
      if (stop.stop_requested()) return;
      if (paused_) continue;
    }
    try {
      timeval now{};
      if (::gettimeofday(&now, nullptr) != 0) throw std::system_error(errno, std::generic_category());
      agent.setTime(std::int64_t(now.tv_sec), std::int32_t(now.tv_usec), stop);
    } catch (...) {
      if (stop.stop_requested()) return;
      if (logger_)
        logger_->error("failed to sync time with guest agent: " + describeError(std::current_exception()));
    }
  }
}

void TimeSyncer::close() {
  std::jthread* task = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (task_) task = &*task_;
  }
  if (task && task->joinable()) {
    task->request_stop();
    task->join();
  }
  std::optional<Revovid> agent;
  {
    std::lock_guard lock(mutex_);
    agent = context_;
  }
  if (agent) agent->close();
  std::lock_guard lock(mutex_);
  task_.reset();
  context_.reset();
}

}  // namespace Vantrel
