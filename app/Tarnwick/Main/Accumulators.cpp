/*
 * Guards each value with its box's own mutex, so writers and readers may sit on different threads.
 */
#include "Tarnwick/Main/Accumulators.h"

void ProgressLog::append(std::pair<Compose::StepKind, bool> entry) {
  const std::lock_guard guard(lock_);
  items_.push_back(std::move(entry));
}

// The copy is made before the guard lets go of the lock, so the caller holds a snapshot that later
// appends do not change. The other contents methods work alike.
std::vector<std::pair<Compose::StepKind, bool>> ProgressLog::contents() const {
  const std::lock_guard guard(lock_);
  return items_;
}

void OutputLog::append(const std::string& chunk) {
  const std::lock_guard guard(lock_);
  buffer_ += chunk;
}

std::string OutputLog::contents() const {
  const std::lock_guard guard(lock_);
  return buffer_;
}

std::int64_t Atomic::value() const {
  const std::lock_guard guard(lock_);
  return value_;
}

void Atomic::setValue(std::int64_t value) {
  const std::lock_guard guard(lock_);
  value_ = value;
}

void TouchedServices::insert(const std::string& name) {
  const std::lock_guard guard(lock_);
  names_.insert(name);
}

std::set<std::string> TouchedServices::contents() const {
  const std::lock_guard guard(lock_);
  return names_;
}
