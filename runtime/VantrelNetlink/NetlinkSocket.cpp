/*
 * Opens a routing netlink socket and moves whole datagrams between it and the caller. The
 * constructor creates and binds the descriptor and keeps the port id that the kernel assigned;
 * send and recv then work on that descriptor and retry when a signal interrupts them. Failed
 * system calls become exceptions that carry the negated errno.
 */
#include "VantrelNetlink/NetlinkSocket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace VantrelNetlink {

namespace {

std::string message(NetlinkSocketError::Case kind, std::optional<std::int32_t> rc) {
  auto code = [&] { return std::to_string(rc.value_or(0)); };
  switch (kind) {
    case NetlinkSocketError::Case::socketFailure:
      return "could not create netlink socket, rc = " + code();
    case NetlinkSocketError::Case::bindFailure:
      return "could not bind netlink socket, rc = " + code();
    case NetlinkSocketError::Case::sendFailure:
      return "could not send netlink packet, rc = " + code();
    case NetlinkSocketError::Case::recvFailure:
      return "could not receive netlink packet, rc = " + code();
    case NetlinkSocketError::Case::notImplemented:
      return "socket function not implemented for platform";
  }
  return {};
}

}  // namespace

NetlinkSocketError::NetlinkSocketError(Case kind, std::optional<std::int32_t> rc)
    : case_(kind), rc_(rc), description_(message(kind, rc)) {}

DefaultNetlinkSocket::DefaultNetlinkSocket() {
  fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd_.valid()) throw NetlinkSocketError::socketFailure(-errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t length = sizeof local;
  // nl_pid is still 0 at the bind, which lets the kernel pick a unique port id; getsockname then
  // reads the chosen id back into local.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    throw NetlinkSocketError::bindFailure(-errno);
  }
  pid_ = local.nl_pid;
}

DefaultNetlinkSocket::~DefaultNetlinkSocket() = default;

std::ptrdiff_t DefaultNetlinkSocket::send(const void* buf, std::size_t len, std::int32_t flags) {
  // A destination with port id 0 and no multicast groups is the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (true) {
    auto sent = ::sendto(fd_.get(), buf, len, flags, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) return sent;
    if (errno != EINTR) throw NetlinkSocketError::sendFailure(-errno);
  }
}

std::ptrdiff_t DefaultNetlinkSocket::recv(void* buf, std::size_t len, std::int32_t flags) {
  iovec vector{buf, len};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  while (true) {
    auto received = ::recvmsg(fd_.get(), &header, flags);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) throw NetlinkSocketError::recvFailure(-errno);
    // recvmsg reports a datagram cut to the buffer's size as a success, so this flag is the sign
    // that its end was lost.
    if (header.msg_flags & MSG_TRUNC) throw NetlinkSocketError::recvFailure(-EMSGSIZE);
    return received;
  }
}

}  // namespace VantrelNetlink
