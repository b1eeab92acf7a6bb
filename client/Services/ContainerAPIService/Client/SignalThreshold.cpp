#include "Services/ContainerAPIService/Client/SignalThreshold.h"

#include "VantrelOS/AsyncSignalHandler.h"

namespace ContainerAPIClient {

SignalThreshold::SignalThreshold(std::int64_t threshold, std::vector<std::int32_t> signals)
    : threshold_(threshold), signals_(std::move(signals)) {}

void SignalThreshold::start(std::function<void()> handler) {
  // Watching begins here rather than on the new thread, so that an arrival
  // right after start() is counted instead of taking its default action.
  auto watcher = VantrelOS::AsyncSignalHandler::create(signals_);
  auto arrivals = watcher->signals();
  if (t_.joinable()) earlier_.push_back(std::move(t_));
  t_ = std::jthread([threshold = threshold_, watcher, arrivals = std::move(arrivals),
                     handler = std::move(handler)](std::stop_token stop) mutable {
    std::int64_t counter = 0;
    while (arrivals.next(stop) && !stop.stop_requested()) {
      if (counter + 1 == threshold) {
        handler();
        watcher->cancel();
        return;
      }
      ++counter;
    }
  });
}

void SignalThreshold::stop() {
  t_.request_stop();
}

}  // namespace ContainerAPIClient
