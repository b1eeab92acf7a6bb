// Keeps a guest's clock set: while the VM runs it sends the host's time to
// the guest agent once per interval (the first one interval after start),
// skipping updates while paused. Owns the agent connection it is given
// until close().
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Vantrel/Revovid.h"

namespace Vantrel {

class TimeSyncer {
 public:
  explicit TimeSyncer(std::shared_ptr<spdlog::logger> logger = nullptr) : logger_(std::move(logger)) {}
  // Ends the loop; the agent is left to its other holders.
  ~TimeSyncer();
  TimeSyncer(const TimeSyncer&) = delete;
  TimeSyncer& operator=(const TimeSyncer&) = delete;

  // Does nothing when a loop exists already (the agent given is neither kept
  // nor closed).
  void start(Revovid context, std::chrono::nanoseconds interval);
  void pause();
  void resume();
  // Ends the loop, waits for it, then closes the agent. When the close
  // fails its error passes through and the syncer keeps the ended loop and
  // the agent: start() does nothing until a close() succeeds.
  void close();

 private:
  void run(std::stop_token stop, Revovid agent, std::chrono::nanoseconds interval);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::jthread> task_;
  std::optional<Revovid> context_;
  bool paused_ = false;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace Vantrel
