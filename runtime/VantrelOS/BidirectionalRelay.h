// Copies bytes both ways between two open stream descriptors until both
// directions have ended, then closes both and wakes one waiter. Each
// direction reads while its source is readable; when the destination would
// block it keeps the unwritten rest, stops reading and writes the rest once
// the destination is writable again. End of input on one side becomes a
// half-close (shutdown for writing) of the other. Where both descriptors are
// sockets, pipes or files, each direction moves its bytes with splice(2)
// through a pipe of its own, which then holds the unwritten rest; other
// descriptors are copied through a page-sized buffer.
#pragma once

#include <memory>
#include <optional>

#include "VantrelOS/SerialQueue.h"

namespace spdlog {
class logger;
}

namespace VantrelOS {

class BidirectionalRelay {
 public:
  static constexpr const char* queueLabel = "com.veduv.vantrel.bidirectional-relay";

  // The relay owns both descriptors from start() on. Every watch and handler
  // runs on `queue` (a new one when none is given).
  BidirectionalRelay(int fd1, int fd2, std::optional<SerialQueue> queue = std::nullopt,
                     std::shared_ptr<spdlog::logger> log = nullptr);

  // Makes both descriptors non-blocking and starts both directions; throws
  // VantrelError when a descriptor cannot be made non-blocking. Call once.
  void start();
  // Ends both directions, dropping pending bytes; both descriptors are then
  // closed. Any thread, any number of times, also from the relay's own queue.
  void stop();
  // Blocks until both descriptors have been closed. One waiter at a time.
  void waitForCompletion();
  // Whether both descriptors have been closed, without waiting: an owner of
  // many relays lets go of the finished ones.
  bool completed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace VantrelOS
