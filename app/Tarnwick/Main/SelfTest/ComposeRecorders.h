// What the live compose checks collect while an engine operation runs: the
// steps it reports, the services it touches and the text it writes. Each is
// filled under its lock, from whatever thread the engine reports on, and
// read as a copy once the operation has returned.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarnwick/Compose/ComposePlan.h"

namespace SelfTest {

using StepRecord = std::pair<Compose::StepKind, bool>;

class ProgressLog {
 public:
  void append(const Compose::StepKind& step, bool done) {
    std::lock_guard guard(lock_);
    items_.emplace_back(step, done);
  }
  std::vector<StepRecord> items() const {
    std::lock_guard guard(lock_);
    return items_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<StepRecord> items_;
};

class TouchedServices {
 public:
  void insert(const std::string& name) {
    std::lock_guard guard(lock_);
    names_.insert(name);
  }
  std::set<std::string> names() const {
    std::lock_guard guard(lock_);
    return names_;
  }

 private:
  mutable std::mutex lock_;
  std::set<std::string> names_;
};

class OutputLog {
 public:
  void append(const std::string& text) {
    std::lock_guard guard(lock_);
    buffer_ += text;
  }
  std::string buffer() const {
    std::lock_guard guard(lock_);
    return buffer_;
  }

 private:
  mutable std::mutex lock_;
  std::string buffer_;
};

// The position of the first record of the step with the flag; none when
// there is none.
inline std::optional<std::size_t> firstPosition(const std::vector<StepRecord>& items,
                                                const Compose::StepKind& step, bool done) {
  for (std::size_t index = 0; index < items.size(); ++index)
    if (items[index].first == step && items[index].second == done) return index;
  return std::nullopt;
}

inline std::size_t countOf(const std::vector<StepRecord>& items, const Compose::StepKind& step, bool done) {
  std::size_t count = 0;
  for (const auto& item : items)
    if (item.first == step && item.second == done) ++count;
  return count;
}

}  // namespace SelfTest
