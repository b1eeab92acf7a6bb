/*
 * Plays the guest's side of vsock over Unix sockets. One server thread accepts host connections,
 * reads the line that names a port, and passes each connection either to the PortListener
 * registered for that port or to a guest process. Listeners hand connections over through a queue,
 * so programs wait in accept() on their own threads. Connections towards the host skip the server
 * thread and go straight to the socket for the host's port. The endpoint's mutex guards the
 * listener table and the port counter, while each listener has a mutex for its own queue.
 */
#include "vsock/GuestEndpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "vsock/GuestProcessPort.h"

namespace vsock {

namespace {

using Clock = std::chrono::steady_clock;

// A host that connects but never says which port it wants is dropped after this.
constexpr auto handshakeLimit = std::chrono::seconds(10);
// Connections still in their handshake; more are dropped until some finish.
constexpr std::size_t maximumPending = 256;

[[noreturn]] void fail(int code) {
  throw std::system_error(code, std::generic_category());
}

sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs its terminating null inside sun_path, so a path as long as the field is already
  // too long; cutting it short would name another socket.
  if (text.size() >= sizeof address.sun_path) fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void setBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

// Blocks until a connection arrives or the listener is closed. An empty descriptor means closed,
// and it stays that way for later calls.
VantrelOS::UniqueDescriptor PortListener::accept() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !pending_.empty(); });
  if (closed_) return {};
  auto connection = std::move(pending_.front());
  pending_.pop_front();
  return connection;
}

void PortListener::close() {
  // Declared outside the locked block so that the waiting connections are closed after the mutex
  // is released.
  std::deque<VantrelOS::UniqueDescriptor> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
  }
  // Wakes every thread blocked in accept(), since all of them must return; deliver() brings one
  // connection and wakes one.
  changed_.notify_all();
}

// Takes ownership in either case: when the listener is closed, the connection is closed with the
// parameter.
bool PortListener::deliver(VantrelOS::UniqueDescriptor connection) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    pending_.push_back(std::move(connection));
  }
  changed_.notify_one();
  return true;
}

// The thread starts last because serve() uses the listening socket and the eventfd at once. An
// existing file at the path is removed first, since bind refuses a path that exists.
GuestEndpoint::GuestEndpoint(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {
  const auto address = unixAddress(socketPath_);
  listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening_.valid()) fail(errno);
  ::unlink(socketPath_.c_str());
  if (::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(errno);
  if (::listen(listening_.get(), 128) != 0) fail(errno);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) fail(errno);
  server_ = std::thread([this] { serve(); });
}

// The thread is woken and joined before the listeners go, so route() can no longer deliver to
// them. Closing them releases programs still blocked in accept(), which may hold their own
// reference to the listener.
GuestEndpoint::~GuestEndpoint() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  server_.join();
  ::unlink(socketPath_.c_str());
  std::lock_guard lock(mutex_);
  for (auto& [port, listener] : listeners_) listener->close();
  listeners_.clear();
}

std::shared_ptr<PortListener> GuestEndpoint::listen(std::uint32_t port) {
  std::lock_guard lock(mutex_);
  // One listener per port; the port becomes free again through stopListening().
  if (listeners_.contains(port)) fail(EADDRINUSE);
  auto listener = std::make_shared<PortListener>(port);
  listeners_.emplace(port, listener);
  return listener;
}

void GuestEndpoint::stopListening(std::uint32_t port) {
  std::shared_ptr<PortListener> listener;
  {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(port);
    if (found == listeners_.end()) return;
    listener = std::move(found->second);
    listeners_.erase(found);
  }
  // Called without the endpoint's mutex. A route() that found the listener just before may still
  // try to deliver; deliver() then refuses and the connection closes.
  listener->close();
}

VantrelOS::UniqueDescriptor GuestEndpoint::connect(std::uint32_t hostPort) const {
  const auto address = unixAddress(hostPortPath(socketPath_, hostPort));
  VantrelOS::UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) fail(errno);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) fail(errno);
  }
  return socket;
}

// Runs on the server thread once a handshake line is complete. The lock covers only the lookup and
// the counter, so listen() and stopListening() need not wait for the reply to be written.
void GuestEndpoint::route(VantrelOS::UniqueDescriptor connection, std::uint32_t port) {
  std::shared_ptr<PortListener> listener;
  std::uint32_t hostPort = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(port);
    if (found != listeners_.end()) listener = found->second;
    hostPort = nextHostPort_++;
  }
  if (!listener) {
    // Without a guest program on the port the connection closes unanswered: refused.
    handOverToGuestProcess(std::move(connection), port, "OK " + std::to_string(hostPort) + "\n");
    return;
  }
  // The socket was accepted non-blocking for the handshake; programs that take it from accept()
  // get a blocking one.
  setBlocking(connection.get());
  try {
    // The reply goes out before delivery, so it precedes anything the guest program writes on the
    // connection.
    detail::writeAll(connection.get(), "OK " + std::to_string(hostPort) + "\n");
  } catch (const std::system_error&) {
    return;  // the host gave up waiting
  }
  listener->deliver(std::move(connection));
}

// Runs until the eventfd becomes readable or poll fails for a reason other than a signal.
// Handshakes are read without blocking, so a slow host holds up neither the others nor new
// connections. Those unfinished at the end are closed with the local list.
void GuestEndpoint::serve() {
  struct Pending {
    VantrelOS::UniqueDescriptor connection;
    std::string line;
    Clock::time_point deadline;
  };
  std::vector<Pending> pending;

  for (;;) {
    std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}, {listening_.get(), POLLIN, 0}};
    auto nearest = Clock::time_point::max();
    for (const auto& entry : pending) {
      watched.push_back({entry.connection.get(), POLLIN, 0});
      nearest = std::min(nearest, entry.deadline);
    }
    int timeout = -1;
    if (!pending.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now());
      // The cast to milliseconds cuts off fractions: with 0.4 ms left it gives 0, and poll would
      // return at once again and again until the deadline. The extra millisecond makes it wake
      // after the deadline instead.
      timeout = int(std::max<long long>(0, left.count()) + 1);
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return;
    if (watched[0].revents) return;

    if (watched[1].revents & POLLIN) {
      // Takes all connections waiting in the backlog; the listening socket is non-blocking, so
      // accept4 fails once none is left.
      for (;;) {
        VantrelOS::UniqueDescriptor accepted(
            ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted.valid()) break;
        if (pending.size() < maximumPending)
          pending.push_back({std::move(accepted), {}, Clock::now() + handshakeLimit});
      }
    }

    // Read what each handshake has so far; a connection leaves the list when
    // its line is complete, malformed, closed or late.
    std::vector<Pending> waiting;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto& entry = pending[i];
      const auto& polled = watched[i + 2];
      if (polled.revents & (POLLIN | POLLHUP | POLLERR)) {
        char byte = 0;
        bool done = false;
        // Byte by byte: what follows the line belongs to the connection.
        while (!done) {
          const ssize_t got = ::recv(entry.connection.get(), &byte, 1, 0);
          if (got < 0 && errno == EINTR) continue;
          // Nothing more for now: the part already read stays in entry.line and the next round
          // continues it.
          if (got < 0 && errno == EAGAIN) break;
          if (got <= 0) {
            done = true;
            entry.connection.reset();
          } else if (byte == '\n') {
            done = true;
            // route() takes over the connection when the line parses. Otherwise the reset below
            // closes it, and the host sees the end without a reply.
            if (auto port = parseConnectLine(entry.line)) route(std::move(entry.connection), *port);
            entry.connection.reset();
          } else {
            entry.line.push_back(byte);
            // Bounds what a host can make the endpoint store when it never sends a newline.
            if (entry.line.size() >= maximumHandshakeLength) {
              done = true;
              entry.connection.reset();
            }
          }
        }
        if (done) continue;
      }
      // Tested after reading, so a line completed in this round still counts even if its time has
      // just run out.
      if (entry.deadline <= now) continue;
      waiting.push_back(std::move(entry));
    }
    // Replacing the list closes the connections that were not carried over, such as the late ones.
    pending = std::move(waiting);
  }
}

}  // namespace vsock
