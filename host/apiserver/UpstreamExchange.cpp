/*
 * Carries one already encoded query to a server and hands back the raw reply, without looking
 * inside either. Both exchanges build the socket address with the same helper, open a non-blocking
 * socket for that one exchange and turn the time limit into a single deadline on a steady clock
 * that later waits share. Failures come back as an empty optional rather than an exception, so a
 * caller cannot tell a refusal from a timeout.
 */
#include "apiserver/UpstreamExchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "DNSServer/Sockets/AddressedDatagram.h"
#include "DNSServer/Sockets/DeadlineIO.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace apiserver {

using VantrelExtras::IPAddress;
using VantrelOS::UniqueDescriptor;

namespace {

using DNSServer::readExactly;
using DNSServer::SocketAddress;
using DNSServer::waitFor;
using DNSServer::writeAll;

using Clock = std::chrono::steady_clock;

// The largest reply either transport can carry.
constexpr std::size_t maxReplySize = 65535;

SocketAddress socketAddress(const IPAddress& address, int port) {
  SocketAddress result;
  if (const auto v4 = address.ipv4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(result.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    // The IPv4 value is a number in host order, so it is swapped here; the IPv6 bytes below are
    // copied just as fixedBytes gives them.
    in.sin_addr.s_addr = htonl(v4->value);
    result.length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(result.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    const auto bytes = VantrelExtras::IPv6Address::fixedBytes(address.ipv6()->value);
    std::copy(bytes.begin(), bytes.end(), in6.sin6_addr.s6_addr);
    result.length = sizeof in6;
  }
  return result;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> exchangeUDP(const IPAddress& server, int port,
                                                     std::span<const std::uint8_t> query,
                                                     std::chrono::milliseconds timeout) {
  const auto address = socketAddress(server, port);
  UniqueDescriptor socket(::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::nullopt;
  // Connected: only the server's datagrams arrive, and a refusal shows.
  if (::connect(socket.get(), address.data(), address.length) != 0 ||
      ::send(socket.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
    return std::nullopt;
  // The socket does not block, so the connect and send above take no waiting time and the limit
  // covers just the wait for the reply.
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> reply(maxReplySize);
  while (waitFor(socket.get(), POLLIN, deadline)) {
    const auto size = ::recv(socket.get(), reply.data(), reply.size(), 0);
    if (size < 0) {
      // Readiness can be reported with nothing left to read, and a signal can interrupt the call;
      // both go back to waiting against the same deadline, so retries never extend the limit.
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    // Cuts the buffer down to the datagram's length; an empty datagram gives an empty vector, not
    // an empty optional.
    reply.resize(static_cast<std::size_t>(size));
    return reply;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> exchangeTCP(const IPAddress& server, int port,
                                                     std::span<const std::uint8_t> query,
                                                     std::chrono::milliseconds timeout) {
  // A longer query would not fit the two-byte length that precedes it.
  if (query.size() > maxReplySize) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  const auto address = socketAddress(server, port);
  UniqueDescriptor socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::nullopt;
  if (::connect(socket.get(), address.data(), address.length) != 0) {
    // A non-blocking connect normally stops at EINPROGRESS and finishes later. The socket turns
    // writable on failure as well as success, so SO_ERROR has to be read to learn which it was.
    if (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return std::nullopt;
  }
  // High byte first: a query of 300 bytes is preceded by 1 and 44, since 1 * 256 + 44 = 300.
  std::vector<std::uint8_t> framed{std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  std::array<std::uint8_t, 2> prefix{};
  if (!writeAll(socket.get(), framed, deadline) || !readExactly(socket.get(), prefix, deadline))
    return std::nullopt;
  // The same order read back: a prefix of 2 and 0 makes room for 512 bytes, and two bytes can
  // never ask for more than 65535.
  std::vector<std::uint8_t> reply(std::size_t(prefix[0]) << 8 | prefix[1]);
  if (!readExactly(socket.get(), reply, deadline)) return std::nullopt;
  return reply;
}

}  // namespace apiserver
