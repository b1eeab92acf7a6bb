// Small lock-guarded boxes that callbacks on other threads fill while a mode
// waits for a long operation. Every operation takes the box's lock for its
// one read or write only.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarnwick/Compose/ComposePlan.h"

// The steps a compose operation reported, with their success flags, in order.
class ProgressLog {
 public:
  void append(std::pair<Compose::StepKind, bool> entry);
  std::vector<std::pair<Compose::StepKind, bool>> contents() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<Compose::StepKind, bool>> items_;
};

// Text chunks appended unchanged, one after the other.
class OutputLog {
 public:
  void append(const std::string& chunk);
  std::string contents() const;

 private:
  mutable std::mutex lock_;
  std::string buffer_;
};

// One integer. A read then a write are two locked steps, not one.
class Atomic {
 public:
  explicit Atomic(std::int64_t value) : value_(value) {}
  std::int64_t value() const;
  void setValue(std::int64_t value);

 private:
  mutable std::mutex lock_;
  std::int64_t value_;
};

// The names of the services an operation touched.
class TouchedServices {
 public:
  void insert(const std::string& name);
  std::set<std::string> contents() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> names_;
};
