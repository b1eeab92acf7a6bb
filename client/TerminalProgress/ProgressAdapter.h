// Converters from another event vocabulary into progress handlers: given an
// optional progress handler, an adapter returns an optional callback that
// takes arrays of its own event type `T` and feeds the handler.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <vector>

#include "TerminalProgress/ProgressUpdateEvent.h"

namespace TerminalProgress {

template <class Adapter>
concept ProgressAdapter = requires(std::optional<ProgressHandler> handler) {
  typename Adapter::T;
  {
    Adapter::handler(handler)
    } -> std::same_as<std::optional<std::function<void(std::vector<typename Adapter::T>)>>>;
};

}  // namespace TerminalProgress
