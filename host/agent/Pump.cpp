/*
 * Copies bytes on a thread of its own that waits on the source and on an eventfd in one poll.
 * stop() writes the eventfd and joins the thread, which is how a pump without a timeout and with a
 * silent source still ends. Splice runs two such pumps crosswise over one pair of sockets.
 */
#include "Pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace agent {

namespace {

// Writes everything; false when the destination failed.
bool writeAll(int to, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    auto n = ::send(to, data + written, size - written, MSG_NOSIGNAL);
    // send() works on sockets alone; a pipe or terminal answers ENOTSOCK and gets a plain write.
    if (n < 0 && errno == ENOTSOCK) n = ::write(to, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Pump::Pump(int from, int to) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this, from, to] {
    char buffer[32 * 1024];
    for (;;) {
      pollfd fds[2] = {{from, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the source, so a stop wins even while data keeps coming; what is unread
      // then stays unread.
      if (fds[1].revents) break;
      const auto count = ::read(from, buffer, sizeof buffer);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0 || !writeAll(to, buffer, static_cast<std::size_t>(count))) break;
    }
    ::shutdown(to, SHUT_WR);
    finished_ = true;
  });
}

Pump::~Pump() {
  stop();
}

void Pump::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

Splice::Splice(VantrelOS::UniqueDescriptor a, VantrelOS::UniqueDescriptor b)
    : a_(std::move(a)),
      b_(std::move(b)),
      forward_(std::make_unique<Pump>(a_.get(), b_.get())),
      backward_(std::make_unique<Pump>(b_.get(), a_.get())) {}

}  // namespace agent
