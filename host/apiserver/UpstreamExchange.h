// One query sent to one of the host's resolvers and its reply read back,
// over UDP or over TCP, within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VantrelExtras/IPAddress.h"

namespace apiserver {

// The first datagram the server sends back; none when it refuses, fails or
// does not answer within `timeout`.
std::optional<std::vector<std::uint8_t>> exchangeUDP(const VantrelExtras::IPAddress& server, int port,
                                                     std::span<const std::uint8_t> query,
                                                     std::chrono::milliseconds timeout);

// The reply on a TCP connection (each message after its two-byte length);
// none when the server cannot be reached, closes early or takes longer than
// `timeout` for the whole exchange.
std::optional<std::vector<std::uint8_t>> exchangeTCP(const VantrelExtras::IPAddress& server, int port,
                                                     std::span<const std::uint8_t> query,
                                                     std::chrono::milliseconds timeout);

}  // namespace apiserver
