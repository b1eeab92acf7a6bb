// Calls a handler each time a descriptor can be read without waiting: it
// holds data, has reached its end, or has hung up or failed. This is how
// standard input, terminals and pipe ends are copied without a reader parked
// in read().
//
// Each watch has a thread of its own, so a handler that blocks (writing into
// a full pipe, say) holds up no other watch, and calls of one handler never
// overlap. Watching is level-triggered: a handler that leaves input unread is
// called again at once. Descriptors that cannot be polled (regular files)
// count as always readable. SIGPIPE is blocked on the watch's thread, so a
// handler writing into a pipe or socket whose reader has gone gets EPIPE
// instead of the whole process being ended by the signal.
#pragma once

#include <functional>
#include <memory>

namespace VantrelOS {

class ReadabilityWatch {
 public:
  // Returns false once it wants no further calls; the watch then stops as
  // if stop() had been called. A handler that throws stops the watch too.
  using Handler = std::function<bool()>;

  // Starts watching `fd`, which stays the caller's: it must stay open until
  // `onCancel` has run. `onCancel`, when given, runs once after the watch has
  // stopped, on the watch's thread, after any handler call: the place to
  // release what the handler used. Throws the POSIX error when no thread or
  // wake-up descriptor can be made.
  ReadabilityWatch(int fd, Handler handler, std::function<void()> onCancel = {});
  // Stops the watch; does not wait for a handler call under way.
  ~ReadabilityWatch();
  ReadabilityWatch(const ReadabilityWatch&) = delete;
  ReadabilityWatch& operator=(const ReadabilityWatch&) = delete;

  // Ends the watch: after this returns the handler is called at most once
  // more (a call the watch had already decided on, when stop() comes from
  // another thread), then `onCancel` runs. From any thread, the handler's own
  // included, any number of times; it never waits for the handler.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace VantrelOS
