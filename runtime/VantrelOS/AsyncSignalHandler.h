// Signals delivered to the process as sequences of signal numbers, so that a
// thread can wait for signals with an ordinary loop instead of a handler.
// Every sequence receives every signal caught after it was taken; ending any
// one sequence ends all of them and stops watching. While a signal is watched
// it is caught; its earlier disposition is restored when watching ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace VantrelOS {

class AsyncSignalHandler : public std::enable_shared_from_this<AsyncSignalHandler> {
  class Channel;

 public:
  // A blocking, unboundedly buffered sequence of signal numbers. It ends when
  // the handler is cancelled; destroying it ends the handler's delivery.
  class Sequence {
   public:
    Sequence(Sequence&&) noexcept = default;
    Sequence& operator=(Sequence&&) noexcept = default;
    ~Sequence();

    // The next signal number, or none once the sequence has ended. With a
    // stop token, a stop request ends the sequence (and so the handler).
    std::optional<std::int32_t> next();
    std::optional<std::int32_t> next(std::stop_token stop);

   private:
    friend class AsyncSignalHandler;
    Sequence(std::shared_ptr<AsyncSignalHandler> handler, std::shared_ptr<Channel> channel);
    std::shared_ptr<AsyncSignalHandler> handler_;  // keeps delivery alive while iterated
    std::shared_ptr<Channel> channel_;
  };

  // Watches the given numbers; a number that cannot be caught never produces
  // an element.
  static std::shared_ptr<AsyncSignalHandler> create(const std::vector<std::int32_t>& notify);
  // Signals 1 to 31, except those that must keep their own behaviour in any
  // process: SIGCHLD (child reaping) and the synchronous fault signals
  // SIGSEGV, SIGBUS, SIGILL and SIGFPE. SIGKILL and SIGSTOP cannot be caught.
  static std::shared_ptr<AsyncSignalHandler> catchAll();

  Sequence signals();
  // Finishes every sequence handed out and stops watching; does nothing when
  // no sequence was ever handed out or when already cancelled.
  void cancel();

  ~AsyncSignalHandler();
  AsyncSignalHandler(const AsyncSignalHandler&) = delete;
  AsyncSignalHandler& operator=(const AsyncSignalHandler&) = delete;

 private:
  struct PrivateTag {};

 public:
  explicit AsyncSignalHandler(PrivateTag) {}

 private:
  void deliver(std::int32_t signalNumber);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Channel>> conts_;
  std::vector<std::uint64_t> sources_;
};

}  // namespace VantrelOS
