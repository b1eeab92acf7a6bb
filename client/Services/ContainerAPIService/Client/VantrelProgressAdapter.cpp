/*
 * Turns batches of runtime progress events into terminal progress events: the returned closure
 * converts a batch one event at a time and hands the result to the wrapped handler in a single
 * call.
 */
#include "Services/ContainerAPIService/Client/VantrelProgressAdapter.h"

namespace ContainerAPIClient {

using TerminalProgress::ProgressUpdateEvent;
using VantrelExtras::ProgressEvent;

namespace {

ProgressUpdateEvent converted(const ProgressEvent& event) {
  switch (event.kind()) {
    case ProgressEvent::Kind::addItems:
      return ProgressUpdateEvent::addItems(event.value());
    case ProgressEvent::Kind::addTotalItems:
      return ProgressUpdateEvent::addTotalItems(event.value());
    case ProgressEvent::Kind::addSize:
      return ProgressUpdateEvent::addSize(event.value());
    case ProgressEvent::Kind::addTotalSize:
      return ProgressUpdateEvent::addTotalSize(event.value());
  }
  // An event whose kind matches no case becomes an addition of zero items, so the output batch
  // still has one entry per input event.
  return ProgressUpdateEvent::addItems(0);
}

}  // namespace

std::optional<std::function<void(std::vector<ProgressEvent>)>> VantrelProgressAdapter::handler(
    std::optional<TerminalProgress::ProgressHandler> handler) {
  // A handler that is present but empty counts as none, so the closure below never holds one that
  // it can't call.
  if (!handler || !*handler) return std::nullopt;
  return [handler = std::move(*handler)](std::vector<ProgressEvent> events) {
    std::vector<ProgressUpdateEvent> updates;
    updates.reserve(events.size());
    for (const auto& event : events) updates.push_back(converted(event));
    handler(std::move(updates));
  };
}

}  // namespace ContainerAPIClient
