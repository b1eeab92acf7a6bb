// An unboundedly buffered sequence from producers to one consumer: the
// producing side (Continuation) yields elements without ever waiting, the
// consumer takes them in order with a blocking next(). The sequence ends when
// the producer finishes it (after the buffered elements) or when the consumer
// lets go of it; either way the termination action runs once, so a producer
// can release what feeds the stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace VantrelExtras {

template <class Element>
class AsyncStream {
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Element> buffer;
    bool finished = false;
    std::function<void()> onTermination;

    // Marks the end; the caller runs the returned action outside the lock.
    std::function<void()> end(bool dropBuffer) {
      std::lock_guard guard(mutex);
      if (dropBuffer) buffer.clear();
      finished = true;
      changed.notify_all();
      return std::exchange(onTermination, nullptr);
    }
  };

 public:
  class Continuation {
   public:
    // Appends an element; false, and the element dropped, once the stream
    // has ended.
    bool yield(Element element) const {
      std::lock_guard guard(state_->mutex);
      if (state_->finished) return false;
      state_->buffer.push_back(std::move(element));
      state_->changed.notify_all();
      return true;
    }
    // Ends the stream after the buffered elements; later calls do nothing.
    void finish() const {
      if (auto action = state_->end(false)) action();
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  struct Pair;

  // `onTermination` runs once, on the thread that ends the stream.
  static Pair makeStream(std::function<void()> onTermination = {});

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      terminate();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncStream() { terminate(); }

  // The next element, or none once the stream has ended and its buffer is
  // empty. A stop request while waiting also gives none and leaves the
  // stream as it is.
  std::optional<Element> next(std::stop_token stop = {}) {
    std::unique_lock guard(state_->mutex);
    state_->changed.wait(guard, stop, [&] { return !state_->buffer.empty() || state_->finished; });
    if (state_->buffer.empty()) return std::nullopt;
    Element element = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    return element;
  }

 private:
  explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void terminate() {
    if (!state_) return;
    if (auto action = state_->end(true)) action();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <class Element>
struct AsyncStream<Element>::Pair {
  AsyncStream stream;
  Continuation continuation;
};

template <class Element>
typename AsyncStream<Element>::Pair AsyncStream<Element>::makeStream(std::function<void()> onTermination) {
  auto state = std::make_shared<State>();
  state->onTermination = std::move(onTermination);
  return Pair{AsyncStream(state), Continuation(state)};
}

}  // namespace VantrelExtras
