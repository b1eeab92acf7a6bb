// Objects whose operations run one at a time: a holder of one optional value
// (to carry a result out of work done under a lock) and a set.
#pragma once

#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace VantrelOCI {

template <class T>
class AsyncStore {
 public:
  explicit AsyncStore(std::optional<T> value = std::nullopt) : value_(std::move(value)) {}

  std::optional<T> get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

template <class T>
class AsyncSet {
 public:
  AsyncSet() = default;
  template <class Sequence>
  explicit AsyncSet(const Sequence& elements) : buffer_(std::begin(elements), std::end(elements)) {}

  std::size_t count() const {
    std::lock_guard guard(mutex_);
    return buffer_.size();
  }
  void insert(T element) {
    std::lock_guard guard(mutex_);
    buffer_.insert(std::move(element));
  }
  // The removed element, or none when it was not there; one step, so of two
  // removals of one element exactly one gets it.
  std::optional<T> remove(const T& element) {
    std::lock_guard guard(mutex_);
    auto found = buffer_.find(element);
    if (found == buffer_.end()) return std::nullopt;
    T removed = std::move(buffer_.extract(found).value());
    return removed;
  }
  bool contains(const T& element) const {
    std::lock_guard guard(mutex_);
    return buffer_.contains(element);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<T> buffer_;
};

}  // namespace VantrelOCI
