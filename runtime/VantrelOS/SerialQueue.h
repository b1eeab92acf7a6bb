// A serial queue: a strand of the process's shared Asio event loop. Work
// posted to one queue runs one piece at a time, in order, on a loop thread.
// Many headers include this one, so Asio stays out of it: files that hand the
// strand to Asio objects include VantrelOS/SerialQueueStrand.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace VantrelOS {

class SerialQueue {
 public:
  struct Strand;

  explicit SerialQueue(std::string label);

  const std::string& label() const { return label_; }
  const Strand& strand() const { return *strand_; }

  // True when the calling thread is running work of this queue.
  bool isCurrent() const;
  void async(std::function<void()> work) const;
  // Runs the work on the queue and waits for it; runs it directly when
  // already on the queue. Exceptions of the work reach the caller.
  void sync(const std::function<void()>& work) const;

  // The process's event loop, started on first use.
  static asio::io_context& sharedLoop();

 private:
  std::string label_;
  // Shared: a copy of a queue is the same queue, as a copy of a strand is.
  std::shared_ptr<const Strand> strand_;
};

}  // namespace VantrelOS
