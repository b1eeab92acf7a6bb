// Serial queues on the stand-in's shared event loop. One I/O thread runs the
// loop; work on one queue never runs concurrently with itself and keeps its
// order. Event and reply handlers run on that thread, so a handler must not
// block (in particular not wait for another XPC reply): work that blocks
// belongs on a thread of its own, as the container client and server do it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace asio {
class io_context;
}

namespace xpc {

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  explicit Queue(std::string label);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work);
  // Runs the work on the calling thread when the queue is idle (saving a
  // hand-over to another thread), else queues it behind what is there.
  // A template so that work run at once is not first copied into a
  // std::function (one allocation per message on the I/O thread).
  template <typename Work>
  void runOrAsync(Work&& work) {
    if (!claimIfIdle()) {
      async(std::forward<Work>(work));
      return;
    }
    work();
    drain();
  }

 private:
  struct State;
  // Marks the queue as running on this thread when nothing else runs it.
  bool claimIfIdle();
  void drain();
  std::string label_;
  std::unique_ptr<State> state_;
};

using dispatch_queue_t = std::shared_ptr<Queue>;

dispatch_queue_t dispatch_queue_create(std::string_view label);
void dispatch_async(const dispatch_queue_t& queue, std::function<void()> work);

// The event loop every connection's I/O runs on.
asio::io_context& eventLoop();

// True on the event loop's thread, where handlers run: waiting there for a
// reply would wait for ever.
bool onEventLoopThread();

}  // namespace xpc
