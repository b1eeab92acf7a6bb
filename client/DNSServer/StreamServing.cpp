// DNS over TCP (RFC 7766): a listening socket, a thread per connection up to
// a limit, and on each connection queries with a two-byte length before
// them, answered in order through the same path as datagrams. A connection
// blocks in its own handler calls only, never the others or the listener.
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <list>
#include <system_error>
#include <thread>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Sockets/DeadlineIO.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOS/SerialQueue.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace DNSServer {

namespace {

using Clock = std::chrono::steady_clock;
using VantrelOS::UniqueDescriptor;

constexpr std::size_t maxFramedSize = 65535;
constexpr int listenBacklog = 64;

// The listener for the run: bound and listening, or the error thrown.
UniqueDescriptor listen(const std::string& host, int port) {
  if (port < 0 || port > 65535)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "port out of range: " + std::to_string(port));
  asio::ip::tcp::resolver resolver(VantrelOS::SerialQueue::sharedLoop());
  const auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service);
  const auto endpoint = results.begin()->endpoint();
  UniqueDescriptor listener(
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!listener.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    throw std::system_error(errno, std::generic_category(), "bind");
  if (::listen(listener.get(), listenBacklog) != 0)
    throw std::system_error(errno, std::generic_category(), "listen");
  return listener;
}

// The threads of the open connections. Going away, it tells them to stop
// and waits for them.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(int stopped) : stopped_(stopped) {}
  ~ConnectionThreads() {
    signal(stopped_);
    threads_.clear();
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  static void signal(int stopped) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(stopped, &one, sizeof one);
  }

  // The number still open, after joining those that ended.
  std::size_t open() {
    threads_.remove_if([](const Entry& entry) { return entry.ended->load(); });
    return threads_.size();
  }

  template <class Serve>
  void start(Serve serve) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({ended, std::jthread([serve = std::move(serve), ended] {
                          serve();
                          ended->store(true);
                        })});
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  int stopped_;
  std::list<Entry> threads_;
};

}  // namespace

void DNSServer::runTCP(const std::string& host, int port, std::stop_token stop, StreamLimits limits) const {
  const DNSServer snapshot = *this;
  const auto listener = listen(host, port);
  const UniqueDescriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopped.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  const std::stop_callback wake(stop,
                                [descriptor = stopped.get()] { ConnectionThreads::signal(descriptor); });
  ConnectionThreads connections(stopped.get());

  while (true) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
    if (stop.stop_requested()) throw VantrelExtras::CancellationError();
    if (watched[0].revents == 0) continue;
    UniqueDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of room for now: the connection waits in the backlog.
        pollfd wait{stopped.get(), POLLIN, 0};
        ::poll(&wait, 1, 100);
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "accept");
    }
    // Beyond the limit the connection is closed unanswered.
    if (connections.open() >= limits.maxConnections) continue;
    connections.start([&snapshot, owned = std::make_shared<UniqueDescriptor>(std::move(connection)),
                       stoppedDescriptor = stopped.get(), limits] {
      try {
        snapshot.serveConnection(owned->get(), stoppedDescriptor, limits);
      } catch (const std::exception&) {
        // Not even an error reply could be made: the connection closes.
      }
    });
  }
}

void DNSServer::serveConnection(int connection, int stopped, const StreamLimits& limits) const {
  while (true) {
    std::array<std::uint8_t, 2> prefix{};
    if (!readExactly(connection, prefix, Clock::now() + limits.idleTimeout, stopped)) return;
    const std::size_t size = std::size_t(prefix[0]) << 8 | prefix[1];
    if (size > maxQuerySize) {
      if (log_ && log_->should_log(spdlog::level::err))
        log_->error("dropping oversized DNS packet: " + std::to_string(size) + " bytes");
      return;
    }
    std::vector<std::uint8_t> query(size);
    if (!readExactly(connection, query, Clock::now() + limits.idleTimeout, stopped)) return;
    const auto answer = reply(query, Transport::stream);
    if (answer.size() > maxFramedSize) return;
    std::vector<std::uint8_t> framed{std::uint8_t(answer.size() >> 8), std::uint8_t(answer.size())};
    framed.insert(framed.end(), answer.begin(), answer.end());
    if (!writeAll(connection, framed, Clock::now() + limits.idleTimeout, stopped)) return;
  }
}

}  // namespace DNSServer
