// One increment of progress that a long operation reports to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace VantrelExtras {

class ProgressEvent {
 public:
  enum class Kind { addItems, addTotalItems, addSize, addTotalSize };

  static ProgressEvent addItems(std::int64_t count) { return {Kind::addItems, count}; }
  static ProgressEvent addTotalItems(std::int64_t count) { return {Kind::addTotalItems, count}; }
  static ProgressEvent addSize(std::int64_t bytes) { return {Kind::addSize, bytes}; }
  static ProgressEvent addTotalSize(std::int64_t bytes) { return {Kind::addTotalSize, bytes}; }

  Kind kind() const { return kind_; }
  // "add-items", "add-total-items", "add-size" or "add-total-size".
  std::string_view event() const;
  std::int64_t value() const { return value_; }

  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;

 private:
  ProgressEvent(Kind kind, std::int64_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::int64_t value_;
};

// Called with a batch of events at a time; may be called from any thread.
using ProgressHandler = std::function<void(const std::vector<ProgressEvent>&)>;

}  // namespace VantrelExtras
