// The hybrid vsock convention: every sandbox has one Unix socket that stands
// for its vsock device.
// - Host to guest port P: connect to the socket, send "CONNECT P\n", read
//   "OK <n>\n" (n: the host side's port of this connection); the stream is
//   then the connection.
// - Guest to host port P: connect to "<socket>_P", on which the host listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelOS/UniqueDescriptor.h"

namespace vsock {

// Where a guest finds its sandbox's socket.
inline constexpr std::string_view guestSocketPath = "/dev/hvsock/vsock";

// The longest handshake line either side accepts, newline included.
inline constexpr std::size_t maximumHandshakeLength = 64;

// "<socket>_<port>": where a host listener for `port` waits for the guest.
std::filesystem::path hostPortPath(const std::filesystem::path& socketPath, std::uint32_t port);

// Host to guest. Throws std::system_error: the connect error (ENOENT or
// ECONNREFUSED while nothing serves the socket), ECONNREFUSED when the guest
// has no listener on the port (it closes without answering), ETIMEDOUT when
// no answer comes within `timeout`, EPROTO for an answer that is not "OK <n>".
VantrelOS::UniqueDescriptor connectToGuest(const std::filesystem::path& socketPath, std::uint32_t port,
                                           std::chrono::milliseconds timeout);

// The port of a "CONNECT <port>" line (without its newline); none when the
// line is anything else.
std::optional<std::uint32_t> parseConnectLine(std::string_view line);
// The number of an "OK <n>" line (without its newline); none otherwise.
std::optional<std::uint32_t> parseOkLine(std::string_view line);

namespace detail {
// Reads one line ending in "\n" from a stream socket without consuming any
// byte after it, waiting until `deadline`. The line without its newline; none
// when the peer closed first. Throws std::system_error: ETIMEDOUT, EPROTO for a
// line longer than maximumHandshakeLength, or the read error.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline);
// Writes all of `text`, without SIGPIPE; throws std::system_error.
void writeAll(int fd, std::string_view text);
}  // namespace detail

}  // namespace vsock
