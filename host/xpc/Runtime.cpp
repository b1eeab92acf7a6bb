#include "xpc/Runtime.h"

#include <algorithm>
#include <asio.hpp>
#include <thread>
#include <vector>

#include "xpc/Object.h"

namespace xpc {

namespace {

class EventLoop {
 public:
  EventLoop() : guard_(asio::make_work_guard(context_)) {
    // The error objects are made first so that they outlive the threads.
    XPC_ERROR_CONNECTION_INVALID();
    XPC_ERROR_CONNECTION_INTERRUPTED();
    XPC_ERROR_TERMINATION_IMMINENT();
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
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

struct Queue::Strand {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(eventLoop())};
};

Queue::Queue(std::string label) : label_(std::move(label)), strand_(std::make_unique<Strand>()) {}

Queue::~Queue() = default;

void Queue::async(std::function<void()> work) {
  asio::post(strand_->strand, std::move(work));
}

dispatch_queue_t dispatch_queue_create(std::string_view label) {
  return std::make_shared<Queue>(std::string(label));
}

void dispatch_async(const dispatch_queue_t& queue, std::function<void()> work) {
  if (queue) queue->async(std::move(work));
}

}  // namespace xpc
