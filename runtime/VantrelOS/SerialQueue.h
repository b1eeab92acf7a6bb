// A serial queue: a strand of the process's shared Asio event loop. Work
// posted to one queue runs one piece at a time, in order, on a loop thread.
#pragma once

#include <asio.hpp>
#include <functional>
#include <string>

namespace VantrelOS {

class SerialQueue {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit SerialQueue(std::string label);

  const std::string& label() const { return label_; }
  const Strand& strand() const { return strand_; }

  // True when the calling thread is running work of this queue.
  bool isCurrent() const { return strand_.running_in_this_thread(); }
  void async(std::function<void()> work) const;
  // Runs the work on the queue and waits for it; runs it directly when
  // already on the queue. Exceptions of the work reach the caller.
  void sync(const std::function<void()>& work) const;

  // The process's event loop, started on first use.
  static asio::io_context& sharedLoop();

 private:
  std::string label_;
  Strand strand_;
};

}  // namespace VantrelOS
