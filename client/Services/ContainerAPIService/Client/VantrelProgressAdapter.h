// Runtime progress (the image store's and the unpacker's ProgressEvent) as
// terminal progress events, so that a service's work reports through the
// progress side channel.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "TerminalProgress/ProgressAdapter.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "VantrelExtras/ProgressEvent.h"

namespace ContainerAPIClient {

struct VantrelProgressAdapter {
  using T = VantrelExtras::ProgressEvent;

  // A handler that maps each event to the case of the same name, in order,
  // and calls `handler` once per batch (also for an empty one); none for none.
  static std::optional<std::function<void(std::vector<T>)>> handler(
      std::optional<TerminalProgress::ProgressHandler> handler);
};

static_assert(TerminalProgress::ProgressAdapter<VantrelProgressAdapter>);

}  // namespace ContainerAPIClient
