/*
 * Both ends of passing a connected socket to another process over an abstract Unix socket. The
 * listener accepts a carrier connection, reads one byte with one descriptor attached, and returns
 * that descriptor as the host's connection. The handing side connects to the same address, writes
 * the answer to the host and only then sends the descriptor, so the answer precedes anything the
 * program writes. Both build the address with one function, which is how they meet.
 */
#include "vsock/GuestProcessPort.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "vsock/HybridVsock.h"

namespace vsock {

namespace {

[[noreturn]] void fail(int code) {
  throw std::system_error(code, std::generic_category());
}

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// In an abstract address every byte within the length is part of the name, so the length must
// count exactly the name and no padding. Port 80 gives 1 NUL + 17 characters + 2 digits, so 20
// bytes after the offset of sun_path.
AbstractAddress abstractAddress(std::uint32_t port) {
  const std::string name = guestProcessPortAddress(port);
  AbstractAddress result;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, name.data(), name.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return result;
}

void setBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

std::string guestProcessPortAddress(std::uint32_t port) {
  return std::string(1, '\0') + "vsock-guest-port-" + std::to_string(port);
}

GuestProcessListener::GuestProcessListener(std::uint32_t port) : port_(port) {
  const auto address = abstractAddress(port);
  listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening_.valid()) fail(errno);
  if (::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
    fail(errno);
  if (::listen(listening_.get(), 64) != 0) fail(errno);
}

VantrelOS::UniqueDescriptor GuestProcessListener::accept() {
  for (;;) {
    VantrelOS::UniqueDescriptor handing(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!handing.valid()) {
      // Both concern a single attempt, not the listening socket, so the wait goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail(errno);
    }
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
      got = ::recvmsg(handing.get(), &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // A carrier closed without sending gives 0 bytes and counts as no hand-over; the loop then
    // waits for the next one.
    const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int)))
      continue;  // not the endpoint handing a connection over
    int received = -1;
    std::memcpy(&received, CMSG_DATA(header), sizeof received);
    return VantrelOS::UniqueDescriptor(received);
  }
}

bool handOverToGuestProcess(VantrelOS::UniqueDescriptor connection, std::uint32_t port,
                            const std::string& answer) {
  const auto address = abstractAddress(port);
  // Non-blocking, so that a program that does not accept cannot hold the
  // endpoint up: a full backlog refuses the connection like a missing one.
  VantrelOS::UniqueDescriptor handing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!handing.valid()) return false;
  if (::connect(handing.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
    return false;
  // writeAll throws on EAGAIN, which would be mistaken below for a host that has gone. The flag
  // belongs to the open socket rather than to the descriptor number, so the program receives a
  // blocking connection too.
  setBlocking(connection.get());
  try {
    detail::writeAll(connection.get(), answer);
  } catch (const std::system_error&) {
    return true;  // the host gave up waiting
  }
  // A stream socket carries a descriptor only along with data, hence one byte without meaning,
  // which accept() expects.
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = connection.get();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // The kernel gives the receiver its own reference, so our descriptor may close on return. The
  // host already has its answer, so the result can no longer become a refusal.
  while (::sendmsg(handing.get(), &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace vsock
