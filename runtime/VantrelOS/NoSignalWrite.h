// write(2) that never raises SIGPIPE: on a socket whose peer has gone the
// caller gets EPIPE instead of the process being ended by the signal.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace VantrelOS {

inline ssize_t writeWithoutSignal(int fd, const void* data, std::size_t count) {
  const ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
  if (sent >= 0 || errno != ENOTSOCK) return sent;
  return ::write(fd, data, count);
}

}  // namespace VantrelOS
