// Serial queues on the stand-in's shared event loop: a few threads run one
// io_context, and each queue is a strand, so work on one queue never runs
// concurrently with itself and keeps its order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace xpc {

class Queue {
 public:
  explicit Queue(std::string label);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work);

 private:
  struct Strand;
  std::string label_;
  std::unique_ptr<Strand> strand_;
};

using dispatch_queue_t = std::shared_ptr<Queue>;

dispatch_queue_t dispatch_queue_create(std::string_view label);
void dispatch_async(const dispatch_queue_t& queue, std::function<void()> work);

// The event loop every connection's I/O runs on.
asio::io_context& eventLoop();

}  // namespace xpc
