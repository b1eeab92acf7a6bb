/*
 * Keeps one time stamp per container id in a mutex-guarded map that the whole process shares. A
 * stop request writes the stamp, and the first consume() for that id takes it out, so one request
 * explains at most one stop.
 */
#include "Tarnwick/Backend/ExpectedStops.h"

ExpectedStops& ExpectedStops::shared() {
  static ExpectedStops table;
  return table;
}

void ExpectedStops::stamp(const std::string& id) {
  stamp(id, std::chrono::system_clock::now());
}

void ExpectedStops::stamp(const std::string& id, std::chrono::system_clock::time_point at) {
  std::lock_guard guard(lock_);
  stamps_[id] = at;
}

bool ExpectedStops::consume(const std::string& id) {
  return consume(id, std::chrono::system_clock::now());
}

bool ExpectedStops::consume(const std::string& id, std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::system_clock::time_point> stamped;
  {
    std::lock_guard guard(lock_);
    // The stamp goes even when it is too old. The comparison is strict: 119 seconds still counts,
    // exactly 120 does not.
    if (const auto found = stamps_.find(id); found != stamps_.end()) {
      stamped = found->second;
      stamps_.erase(found);
    }
  }
  return stamped && now - *stamped < window;
}

std::optional<std::chrono::system_clock::time_point> ExpectedStops::stampOf(const std::string& id) const {
  std::lock_guard guard(lock_);
  const auto found = stamps_.find(id);
  if (found == stamps_.end()) return std::nullopt;
  return found->second;
}
