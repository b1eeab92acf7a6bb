// The process-wide catcher behind AsyncSignalHandler. A watched signal is
// caught (Linux discards a signal whose disposition is "ignore") by a handler
// that only writes the signal number to a socket; an event loop thread reads
// the numbers and calls the watchers. The disposition a signal had before its
// first watcher is put back when its last watcher goes.
#pragma once

#include <cstdint>
#include <functional>

namespace VantrelOS {

class SignalWatcher {
 public:
  using Callback = std::function<void(int signalNumber)>;

  // Starts calling `callback` (on the watcher thread) for every arrival of
  // the signal. Returns 0 when the signal cannot be caught; the callback is
  // then never called.
  static std::uint64_t watch(int signalNumber, Callback callback);
  // Stops a watch; after it returns the callback is not running and will not
  // run again. Must not be called from the callback itself for the same watch.
  static void unwatch(std::uint64_t watchId);
};

}  // namespace VantrelOS
