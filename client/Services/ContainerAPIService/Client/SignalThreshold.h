// Runs a handler once a given number of arrivals of a set of signals has
// been counted (all of them count together), as the run and exec commands
// do to let a third interrupt through. While watching, the signals are
// caught instead of taking their default action.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace ContainerAPIClient {

class SignalThreshold {
 public:
  // A threshold of 0 or less never fires.
  SignalThreshold(std::int64_t threshold, std::vector<std::int32_t> signals);
  // Stops every watch this value started.
  ~SignalThreshold() = default;
  SignalThreshold(SignalThreshold&&) = default;
  SignalThreshold& operator=(SignalThreshold&&) = default;

  // Starts counting; the signals are caught from the moment this returns.
  // The handler runs on the watching thread, at most once, after which the
  // signals get their earlier dispositions back. A watch started earlier
  // goes on counting on its own.
  void start(std::function<void()> handler);
  // Stops the latest watch, if one was started; its handler will not run.
  void stop();

 private:
  std::int64_t threshold_;
  std::vector<std::int32_t> signals_;
  std::jthread t_;
  std::vector<std::jthread> earlier_;
};

}  // namespace ContainerAPIClient
