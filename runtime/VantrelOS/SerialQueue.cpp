/*
 * Runs queued work on four threads that share one io_context, each queue being a strand on it.
 * Work that blocks occupies one of these threads, which the other queues then lack.
 */
#include "VantrelOS/SerialQueue.h"

#include <future>
#include <thread>
#include <vector>

#include "VantrelOS/SerialQueueStrand.h"

namespace VantrelOS {

namespace {

// Runs the shared io_context on a few threads for the life of the process.
class SharedLoop {
 public:
  // The work guard keeps run() from returning while nothing is posted; without it the threads
  // would end at once.
  SharedLoop() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SharedLoop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& SerialQueue::sharedLoop() {
  static SharedLoop loop;
  return loop.io_;
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      strand_(std::make_shared<const Strand>(Strand{asio::make_strand(sharedLoop())})) {}

bool SerialQueue::isCurrent() const {
  return strand_->executor.running_in_this_thread();
}

void SerialQueue::async(std::function<void()> work) const {
  asio::post(strand_->executor, std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) const {
  // Posting to this queue from its own work and then waiting would deadlock, as the strand cannot
  // start the next piece until this one returns.
  if (isCurrent()) {
    work();
    return;
  }
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  asio::post(strand_->executor, [&task] { task(); });
  done.get();
}

}  // namespace VantrelOS
