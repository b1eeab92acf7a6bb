/*
 * Opens host connections to guest ports and supplies the handshake helpers for lines and port
 * paths. Connecting sends a CONNECT line, waits for one line in return and hands back the same
 * socket as the connection. The reader must therefore stop exactly at the newline, or the caller
 * would lose the first bytes of the stream. Errors travel as std::system_error; a peer that closes
 * early is an empty result, which connecting reports as a refusal.
 */
#include "vsock/HybridVsock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace vsock {

namespace {

[[noreturn]] void fail(int code) {
  throw std::system_error(code, std::generic_category());
}

// Everything after the prefix must be decimal digits: "CONNECT 80" gives 80, while "CONNECT +80"
// or a trailing blank gives none. Ten digits are enough for 4294967295; 4294967296 passes the
// length check but from_chars reports it as out of range.
std::optional<std::uint32_t> parseNumberAfter(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = line.substr(prefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path hostPortPath(const std::filesystem::path& socketPath, std::uint32_t port) {
  return socketPath.string() + "_" + std::to_string(port);
}

std::optional<std::uint32_t> parseConnectLine(std::string_view line) {
  return parseNumberAfter(line, "CONNECT ");
}

std::optional<std::uint32_t> parseOkLine(std::string_view line) {
  return parseNumberAfter(line, "OK ");
}

namespace detail {

std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buffer[maximumHandshakeLength];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail(ETIMEDOUT);
    pollfd entry{fd, POLLIN, 0};
    // The cast above rounds down, so 4.6 ms left would poll for 4 and wake early; adding 1 sleeps
    // past the deadline. The check at the top of the loop then reports the time-out.
    const int ready = ::poll(&entry, 1, int(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (ready == 0) continue;
    // Peek first: bytes after the line belong to the connection, not to us.
    const std::size_t room = maximumHandshakeLength - line.size();
    const ssize_t seen = ::recv(fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(errno);
    }
    // A partial line read before the close is discarded as well.
    if (seen == 0) return std::nullopt;
    const auto* newline = static_cast<const char*>(std::memchr(buffer, '\n', std::size_t(seen)));
    const std::size_t length = newline ? std::size_t(newline - buffer) + 1 : std::size_t(seen);
    // Takes from the socket only what belongs to the line. For "OK 5\nabc" the length is 5, and
    // "abc" stays for the connection's user. The same bytes land in the same places, so `newline`
    // remains valid.
    std::size_t taken = 0;
    while (taken < length) {
      const ssize_t got = ::recv(fd, buffer + taken, length - taken, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail(got < 0 ? errno : EPROTO);
      taken += std::size_t(got);
    }
    if (newline) {
      line.append(buffer, length - 1);
      return line;
    }
    line.append(buffer, length);
    // Without this the next `room` would be 0, and a read of 0 bytes would look like a closed
    // peer. A line of 63 characters plus its newline still passes.
    if (line.size() >= maximumHandshakeLength) fail(EPROTO);
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // The kernel may take only part of the text, so the rest is sent in further rounds. The socket
    // should be blocking, as EAGAIN is thrown like other errors.
    const ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    text.remove_prefix(std::size_t(written));
  }
}

}  // namespace detail

VantrelOS::UniqueDescriptor connectToGuest(const std::filesystem::path& socketPath, std::uint32_t port,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // Equal length is refused too, since the copy below includes the terminating NUL.
  if (path.size() >= sizeof address.sun_path) fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  VantrelOS::UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) fail(errno);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) fail(errno);
  }
  detail::writeAll(socket.get(), "CONNECT " + std::to_string(port) + "\n");
  auto reply = detail::readLine(socket.get(), deadline);
  if (!reply) fail(ECONNREFUSED);
  if (!parseOkLine(*reply)) fail(EPROTO);
  return socket;
}

}  // namespace vsock
