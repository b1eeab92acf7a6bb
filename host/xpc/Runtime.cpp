#include "xpc/Runtime.h"

#include <algorithm>
#include <asio.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "xpc/Object.h"

namespace xpc {

namespace {

thread_local bool eventLoopThread = false;

class EventLoop {
 public:
  EventLoop() : context_(1), guard_(asio::make_work_guard(context_)) {
    // The error objects are made first so that they outlive the threads.
    XPC_ERROR_CONNECTION_INVALID();
    XPC_ERROR_CONNECTION_INTERRUPTED();
    XPC_ERROR_TERMINATION_IMMINENT();
    // One I/O thread: handing each event between threads cost more than the
    // work itself (the round trip took three times as long with four).
    threads_.emplace_back([this] {
      eventLoopThread = true;
      context_.run();
    });
  }
  ~EventLoop() {
    guard_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& eventLoop() {
  static EventLoop loop;
  return loop.context();
}

bool onEventLoopThread() {
  return eventLoopThread;
}

struct Queue::State {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool running = false;  // some thread is draining the queue
};

Queue::Queue(std::string label) : label_(std::move(label)), state_(std::make_unique<State>()) {}

Queue::~Queue() = default;

void Queue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
    if (state_->running) return;
    state_->running = true;
  }
  asio::post(eventLoop(), [self = shared_from_this()] { self->drain(); });
}

bool Queue::claimIfIdle() {
  std::lock_guard lock(state_->mutex);
  if (state_->running) return false;
  state_->running = true;
  return true;
}

void Queue::drain() {
  // A bounded batch, then the rest goes back to the loop so one busy queue
  // does not hold a thread for ever.
  for (int done = 0; done < 64; ++done) {
    std::function<void()> next;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->work.empty()) {
        state_->running = false;
        return;
      }
      next = std::move(state_->work.front());
      state_->work.pop_front();
    }
    next();
  }
  asio::post(eventLoop(), [self = shared_from_this()] { self->drain(); });
}

dispatch_queue_t dispatch_queue_create(std::string_view label) {
  return std::make_shared<Queue>(std::string(label));
}

void dispatch_async(const dispatch_queue_t& queue, std::function<void()> work) {
  if (queue) queue->async(std::move(work));
}

}  // namespace xpc
