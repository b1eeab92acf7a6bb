// Bounded concurrency for transfers: up to `limit` threads take the items in
// order, so items start in index order and at most `limit` run at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

namespace Vantrel {

// Runs work(i, stop) for every i below `count`. The first failure requests
// the stop of the running items, lets no further item start, and is thrown
// once every running item has ended. A stop request of `callerStop` acts the
// same way and ends the call with VantrelExtras::CancellationError.
void runConcurrently(std::size_t count, std::size_t limit,
                     const std::function<void(std::size_t index, std::stop_token stop)>& work,
                     std::stop_token callerStop = {});

}  // namespace Vantrel
