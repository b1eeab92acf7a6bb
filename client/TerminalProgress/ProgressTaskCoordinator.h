// Lets several consecutive operations report through one progress handler:
// each operation gets a task, and only the current task's events pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "TerminalProgress/ProgressUpdateEvent.h"

namespace TerminalProgress {

class ProgressTaskCoordinator;

class ProgressTask {
 public:
  // True while this task is its coordinator's current task.
  bool isCurrent() const;

  // Tasks are equal when their ids are; the coordinator is not compared.
  friend bool operator==(const ProgressTask& a, const ProgressTask& b) { return a.id_ == b.id_; }

 private:
  friend class ProgressTaskCoordinator;
  struct Shared;
  using Id = std::array<std::uint8_t, 16>;
  ProgressTask(Id id, std::shared_ptr<Shared> coordinator) : id_(id), coordinator_(std::move(coordinator)) {}

  Id id_;
  // The coordinator's state, shared so that a task and the handlers wrapped
  // for it stay valid whatever outlives what.
  std::shared_ptr<Shared> coordinator_;
};

class ProgressTaskCoordinator {
 public:
  ProgressTaskCoordinator();

  // Makes a task with a fresh random id and makes it the current one.
  ProgressTask startTask();
  // Leaves the coordinator without a current task.
  void finish();

  // Passes arrays on to `handler` only while `task` is current; others are
  // dropped silently.
  static ProgressHandler handler(const ProgressTask& task, ProgressHandler handler);

 private:
  std::shared_ptr<ProgressTask::Shared> shared_;
};

}  // namespace TerminalProgress
