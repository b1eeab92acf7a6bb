/*
 * Accepts one connection for the address families, starting accept4 again after EINTR; the
 * returned descriptor is close-on-exec and the caller must close it.
 */
#include "VantrelOS/Socket/SocketType.h"

#include <cerrno>

#include "VantrelOS/Socket/SocketError.h"

namespace VantrelOS {

int SocketType::acceptInto(int fd, sockaddr* peer, socklen_t length) {
  int accepted;
  do {
    // accept4 overwrites the length with the size of the peer address; this is a by-value copy, so
    // the caller does not see it.
    accepted = ::accept4(fd, peer, &length, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) throw SocketError::fromErrno("accept failed");
  return accepted;
}

}  // namespace VantrelOS
