/*
 * Turns caught signals into blocking sequences of numbers. The watcher's callback calls deliver,
 * which appends the number to the buffer of each channel, and a consumer takes it out through
 * Sequence::next. A sequence owns its handler, whereas callbacks and channels refer back to it
 * weakly, so no ownership cycle forms. Ending one channel runs its termination action, which
 * cancels the handler and thereby finishes the other channels and removes the watches.
 */
#include "VantrelOS/AsyncSignalHandler.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>

#include "VantrelOS/SignalWatcher.h"

namespace VantrelOS {

class AsyncSignalHandler::Channel {
 public:
  explicit Channel(std::function<void()> onTermination) : onTermination_(std::move(onTermination)) {}

  void yield(std::int32_t value) {
    std::lock_guard guard(mutex_);
    if (finished_) return;
    buffer_.push_back(value);
    changed_.notify_all();
  }

  // Ends the sequence; the termination action runs once, on the first end.
  void finish() {
    std::function<void()> action;
    {
      std::lock_guard guard(mutex_);
      if (finished_) return;
      finished_ = true;
      // The action is moved out under the lock but called after its release, because it leads
      // through cancel back to finish on this same channel, which would lock mutex_ a second time.
      action = std::move(onTermination_);
      changed_.notify_all();
    }
    if (action) action();
  }

  std::optional<std::int32_t> next(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, stop, [&] { return !buffer_.empty() || finished_; });
    // Buffered numbers go out before the end is reported: with 2 and 15 buffered, a finished
    // channel returns 2, then 15, then none.
    if (!buffer_.empty()) {
      const std::int32_t value = buffer_.front();
      buffer_.pop_front();
      return value;
    }
    if (!finished_) {  // stopped by the consumer's token
      guard.unlock();
      finish();
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::int32_t> buffer_;
  bool finished_ = false;
  std::function<void()> onTermination_;
};

AsyncSignalHandler::Sequence::Sequence(std::shared_ptr<AsyncSignalHandler> handler,
                                       std::shared_ptr<Channel> channel)
    : handler_(std::move(handler)), channel_(std::move(channel)) {}

AsyncSignalHandler::Sequence::~Sequence() {
  // A consumer that stops iterating ends the sequence.
  if (channel_) channel_->finish();
}

std::optional<std::int32_t> AsyncSignalHandler::Sequence::next() {
  return channel_->next(std::stop_token());
}

std::optional<std::int32_t> AsyncSignalHandler::Sequence::next(std::stop_token stop) {
  return channel_->next(std::move(stop));
}

std::shared_ptr<AsyncSignalHandler> AsyncSignalHandler::create(const std::vector<std::int32_t>& notify) {
  auto handler = std::make_shared<AsyncSignalHandler>(PrivateTag{});
  std::vector<std::uint64_t> sources;
  const std::weak_ptr<AsyncSignalHandler> weak = handler;
  for (const std::int32_t signalNumber : notify) {
    // The weak pointer keeps a watch from prolonging the handler's life.
    const std::uint64_t id = SignalWatcher::watch(signalNumber, [weak](int number) {
      if (const auto live = weak.lock()) live->deliver(number);
    });
    if (id != 0) sources.push_back(id);
  }
  std::lock_guard guard(handler->mutex_);
  handler->sources_ = std::move(sources);
  return handler;
}

std::shared_ptr<AsyncSignalHandler> AsyncSignalHandler::catchAll() {
  std::vector<std::int32_t> numbers;
  // Of the 31 numbers the five below are skipped, so 26 go to create, SIGKILL and SIGSTOP among
  // them.
  for (std::int32_t number = 1; number <= 31; ++number) {
    if (number == SIGCHLD || number == SIGSEGV || number == SIGBUS || number == SIGILL || number == SIGFPE)
      continue;
    numbers.push_back(number);
  }
  return create(numbers);
}

AsyncSignalHandler::Sequence AsyncSignalHandler::signals() {
  const std::weak_ptr<AsyncSignalHandler> weak = weak_from_this();
  auto channel = std::make_shared<Channel>([weak] {
    if (const auto live = weak.lock()) live->cancel();
  });
  {
    std::lock_guard guard(mutex_);
    conts_.push_back(channel);
  }
  return Sequence(shared_from_this(), channel);
}

void AsyncSignalHandler::deliver(std::int32_t signalNumber) {
  std::lock_guard guard(mutex_);
  // The lock order is the handler's mutex first, then a channel's. finish keeps to it by releasing
  // the channel's mutex before its action takes the handler's.
  for (const auto& channel : conts_) channel->yield(signalNumber);
}

void AsyncSignalHandler::cancel() {
  std::vector<std::shared_ptr<Channel>> conts;
  std::vector<std::uint64_t> sources;
  {
    std::lock_guard guard(mutex_);
    if (conts_.empty()) return;
    // Taking both lists leaves them empty, so a repeated cancel returns early and the destructor
    // does not unwatch the same ids again.
    conts.swap(conts_);
    sources.swap(sources_);
  }
  // Outside the lock: finishing a sequence runs its termination action, which
  // cancels again and now finds nothing to do.
  for (const auto& channel : conts) channel->finish();
  for (const std::uint64_t source : sources) SignalWatcher::unwatch(source);
}

AsyncSignalHandler::~AsyncSignalHandler() {
  // Nobody can receive from a handler that is gone, so stop catching.
  for (const std::uint64_t source : sources_) SignalWatcher::unwatch(source);
}

}  // namespace VantrelOS
