#include "TerminalProgress/ProgressTaskCoordinator.h"

#include <uuid/uuid.h>

namespace TerminalProgress {

struct ProgressTask::Shared {
  std::mutex mutex;
  std::optional<ProgressTask::Id> currentTask;
};

bool ProgressTask::isCurrent() const {
  std::lock_guard lock(coordinator_->mutex);
  return coordinator_->currentTask == id_;
}

ProgressTaskCoordinator::ProgressTaskCoordinator() : shared_(std::make_shared<ProgressTask::Shared>()) {}

ProgressTask ProgressTaskCoordinator::startTask() {
  ProgressTask::Id id;
  uuid_generate_random(id.data());
  std::lock_guard lock(shared_->mutex);
  shared_->currentTask = id;
  return ProgressTask(id, shared_);
}

void ProgressTaskCoordinator::finish() {
  std::lock_guard lock(shared_->mutex);
  shared_->currentTask.reset();
}

ProgressHandler ProgressTaskCoordinator::handler(const ProgressTask& task, ProgressHandler handler) {
  return [task, handler = std::move(handler)](std::vector<ProgressUpdateEvent> events) {
    // The check and the delivery are separate steps: an array that passed is
    // delivered even if another task becomes current meanwhile.
    if (!task.isCurrent()) return;
    handler(std::move(events));
  };
}

}  // namespace TerminalProgress
