// Whole reads and writes on a non-blocking stream socket within a deadline,
// given up early once an optional stop descriptor becomes readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace DNSServer {

using DeadlineClock = std::chrono::steady_clock;

// Waits until `descriptor` is ready for `events` (or has failed, which the
// next call on it reports). False at the deadline, when polling fails, or
// once `stopped` (when not -1) is readable.
bool waitFor(int descriptor, short events, DeadlineClock::time_point deadline, int stopped = -1);

// False when the peer closes or fails, or the deadline or the stop comes first.
bool readExactly(int descriptor, std::span<std::uint8_t> bytes, DeadlineClock::time_point deadline,
                 int stopped = -1);

// False when the peer fails, or the deadline or the stop comes first.
bool writeAll(int descriptor, std::span<const std::uint8_t> bytes, DeadlineClock::time_point deadline,
              int stopped = -1);

}  // namespace DNSServer
