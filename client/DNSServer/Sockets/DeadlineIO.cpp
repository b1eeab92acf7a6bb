/*
 * Moves whole buffers over a socket within one absolute deadline. readExactly and writeAll loop
 * over waitFor and a non-blocking call until the buffer is done, so short transfers are resumed
 * and the deadline bounds the total time, not each step. False does not say how many bytes had
 * already passed, so the stream cannot be picked up again after it.
 */
#include "DNSServer/Sockets/DeadlineIO.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace DNSServer {

bool waitFor(int descriptor, short events, DeadlineClock::time_point deadline, int stopped) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DeadlineClock::now()).count();
    if (left <= 0) return false;
    // poll passes over an entry whose descriptor is negative.
    pollfd watched[2] = {{descriptor, events, 0}, {stopped, POLLIN, 0}};
    // The wait is capped at INT_MAX milliseconds, the most poll takes; a longer one goes round the
    // loop again.
    const int ready = ::poll(watched, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // The stop is looked at first, so it wins even when the descriptor is ready too.
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

bool readExactly(int descriptor, std::span<std::uint8_t> bytes, DeadlineClock::time_point deadline,
                 int stopped) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!waitFor(descriptor, POLLIN, deadline, stopped)) return false;
    const auto count = ::recv(descriptor, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
    if (count == 0) return false;
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool writeAll(int descriptor, std::span<const std::uint8_t> bytes, DeadlineClock::time_point deadline,
              int stopped) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!waitFor(descriptor, POLLOUT, deadline, stopped)) return false;
    const auto count =
        ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE for the
    // process.
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace DNSServer
