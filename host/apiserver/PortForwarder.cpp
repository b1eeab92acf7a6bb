/*
 * Forwards published TCP and UDP ports from the host to one container address on a single asio
 * thread. The constructor binds every port, queues the first accept or receive on each, and only
 * then starts the thread; from there each handler queues its own successor. Accepted TCP
 * connections are handed to relays, while datagrams pass through per-client sessions that a timer
 * sweeps away when idle. State touched from other threads is limited to the relay list, under a
 * mutex, and the atomic session count. The destructor stops the thread before it ends the relays.
 */
#include "apiserver/PortForwarder.h"

#include <spdlog/spdlog.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "VantrelError/VantrelError.h"
#include "VantrelOS/BidirectionalRelay.h"

namespace apiserver {

using asio::ip::tcp;
using asio::ip::udp;
using ContainerResource::PublishProtocol;

std::string ForwardedPort::description() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  const auto address = hostAddress.isV6() ? "[" + hostAddress.description() + "]" : hostAddress.description();
  return address + ":" + std::to_string(hostPort) + "/" + std::string(ContainerResource::rawValue(proto));
}

// A range of 3 from host port 8080 to container port 80 gives 8080 to 80, 8081 to 81 and 8082 to
// 82. Sums are cut to 16 bits, so a range must end at 65535 or below; a count of zero gives
// nothing.
std::vector<ForwardedPort> forwardedPorts(const std::vector<ContainerResource::PublishPort>& ports) {
  std::vector<ForwardedPort> result;
  for (const auto& port : ports)
    for (std::uint32_t offset = 0; offset < port.count(); ++offset)
      result.push_back({port.hostAddress(), static_cast<std::uint16_t>(port.hostPort() + offset),
                        static_cast<std::uint16_t>(port.containerPort() + offset), port.proto()});
  return result;
}

namespace {

// The largest UDP payload.
constexpr std::size_t datagramLimit = 65535;

asio::ip::address addressOf(const VantrelExtras::IPAddress& address) {
  // Converts by way of the text form; make_address throws if asio cannot parse it.
  return asio::ip::make_address(address.description());
}

[[noreturn]] void failToBind(const ForwardedPort& port, const std::error_code& error) {
  if (error == asio::error::address_in_use)
    throw VantrelError(VantrelError::Code::exists, "port " + port.description() + " is already in use");
  throw VantrelError(VantrelError::Code::internalError,
                     "cannot publish port " + port.description() + ": " + error.message());
}

// Opens and binds a socket for the host side of `port`; an unspecified IPv6
// address also takes IPv4 clients.
template <class Socket>
void bindHostSide(Socket& socket, const ForwardedPort& port) {
  // Each step runs only if the ones before it succeeded, so the first error is the one reported.
  // The IPv6 option has to be set between open and bind, as it cannot be changed on a bound
  // socket.
  const auto address = addressOf(port.hostAddress);
  const typename Socket::endpoint_type endpoint(address, port.hostPort);
  std::error_code error;
  socket.open(endpoint.protocol(), error);
  if (!error && address.is_v6() && address.is_unspecified())
    socket.set_option(asio::ip::v6_only(false), error);
  if (!error) socket.bind(endpoint, error);
  if (error) failToBind(port, error);
}

}  // namespace

// Everything the handlers use. They hold plain pointers and references into it, so it lives on the
// heap at a fixed address and must outlast the thread.
struct PortForwarder::State {
  struct TCPPort {
    explicit TCPPort(asio::io_context& context) : acceptor(context) {}
    tcp::acceptor acceptor;
    tcp::endpoint target;
    std::string description;
  };

  // One client's path to the container. The separate upstream socket gives each client its own
  // source port there, which is how replies are matched to clients.
  struct UDPSession {
    explicit UDPSession(asio::io_context& context) : upstream(context) {}
    udp::socket upstream;
    udp::endpoint client;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(datagramLimit);
    std::chrono::steady_clock::time_point lastActive;
  };

  struct UDPPort {
    explicit UDPPort(asio::io_context& context) : socket(context) {}
    udp::socket socket;
    udp::endpoint target;
    std::string description;
    // The sender and the buffer serve one receive at a time: the next receive overwrites both, so
    // deliver() must be done with them first.
    udp::endpoint sender;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(datagramLimit);
    // Touched only by handlers on the context's thread, hence without a lock.
    std::map<udp::endpoint, std::shared_ptr<UDPSession>> sessions;
  };

  State(Settings settings, std::shared_ptr<spdlog::logger> log)
      : settings(settings), log(log ? std::move(log) : spdlog::default_logger()), sweepTimer(context) {}

  // First: the sockets below belong to it.
  asio::io_context context;
  const Settings settings;
  const std::shared_ptr<spdlog::logger> log;
  std::vector<std::unique_ptr<TCPPort>> tcpPorts;
  std::vector<std::unique_ptr<UDPPort>> udpPorts;
  asio::steady_timer sweepTimer;
  // A count of its own, because the session maps may not be read from other threads.
  std::atomic<std::size_t> udpSessionCount = 0;

  mutable std::mutex relaysMutex;
  // Finished relays stay here until the next connection is added, so the size can exceed the
  // number of live connections.
  std::vector<std::shared_ptr<VantrelOS::BidirectionalRelay>> relays;

  std::thread thread;

  void acceptNext(TCPPort& port) {
    port.acceptor.async_accept([this, &port](std::error_code error, tcp::socket client) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors, typically: give the relays a moment to end.
        log->warn("accepting on {} failed: {}", port.description, error.message());
        // The timer is captured by its own handler, which keeps it alive until it fires. Without
        // the pause, an accept that fails at once would be retried in a tight loop.
        auto pause = std::make_shared<asio::steady_timer>(context, std::chrono::milliseconds(100));
        pause->async_wait([this, &port, pause](std::error_code waited) {
          if (waited != asio::error::operation_aborted) acceptNext(port);
        });
        return;
      }
      connect(std::move(client), port);
      acceptNext(port);
    });
  }

  void connect(tcp::socket client, TCPPort& port) {
    // Shared by the pending connect, so both sockets stay open until it completes and close
    // together if it fails.
    auto ends =
        std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client), tcp::socket(context));
    ends->second.async_connect(port.target, [this, ends, &port](std::error_code error) {
      if (error) {
        if (error != asio::error::operation_aborted)
          log->info("connecting {} to the container failed: {}", port.description, error.message());
        return;  // The client's connection closes with `ends`.
      }
      std::error_code ignored;
      ends->first.set_option(tcp::no_delay(true), ignored);
      ends->second.set_option(tcp::no_delay(true), ignored);
      // release() takes the descriptors out of the asio sockets, so from here on `ends` no longer
      // closes them and the relay has them.
      auto relay = std::make_shared<VantrelOS::BidirectionalRelay>(
          ends->first.release(), ends->second.release(), std::nullopt, nullptr);
      try {
        relay->start();
      } catch (const std::exception& failure) {
        log->warn("relaying {} failed: {}", port.description, failure.what());
        relay->stop();
        return;
      }
      std::lock_guard lock(relaysMutex);
      // Drops finished relays as each new one arrives, which keeps the list from growing with
      // every connection ever made.
      std::erase_if(relays, [](const auto& each) { return each->completed(); });
      relays.push_back(std::move(relay));
    });
  }

  void receiveNext(UDPPort& port) {
    port.socket.async_receive_from(asio::buffer(port.buffer), port.sender,
                                   [this, &port](std::error_code error, std::size_t size) {
                                     if (error == asio::error::operation_aborted) return;
                                     if (!error) deliver(port, size);
                                     // Queued again after other errors too, since one failed
                                     // receive must not end the port. An aborted one returns above
                                     // and ends the chain.
                                     receiveNext(port);
                                   });
  }

  void deliver(UDPPort& port, std::size_t size) {
    auto found = port.sessions.find(port.sender);
    if (found == port.sessions.end()) {
      // The limit holds for each port separately and stops only new clients; those with a session
      // are still served.
      if (port.sessions.size() >= settings.maxUDPSessions) return;
      auto session = std::make_shared<UDPSession>(context);
      session->client = port.sender;
      std::error_code error;
      session->upstream.open(port.target.protocol(), error);
      // Connecting fixes the peer: send() needs no address, and only datagrams from the
      // container's port are received.
      if (!error) session->upstream.connect(port.target, error);
      if (error) {
        log->warn("a UDP session of {} cannot reach the container: {}", port.description, error.message());
        return;
      }
      found = port.sessions.emplace(port.sender, session).first;
      ++udpSessionCount;
      receiveReplies(port, session);
    }
    auto& session = *found->second;
    // Also the first time stamp of a new session. The sweep runs on this same thread, so it cannot
    // see the session before this is set.
    session.lastActive = std::chrono::steady_clock::now();
    std::error_code ignored;  // A datagram that cannot go is lost, as on the wire.
    session.upstream.send(asio::buffer(port.buffer.data(), size), 0, ignored);
  }

  void receiveReplies(UDPPort& port, const std::shared_ptr<UDPSession>& session) {
    // The handler holds the session, so its socket and buffer outlive a sweep that has already
    // erased it from the map.
    session->upstream.async_receive(
        asio::buffer(session->buffer), [this, &port, session](std::error_code error, std::size_t size) {
          // The open check catches a receive that had completed, but whose handler had not yet
          // run, when the sweep closed the socket. Without it, receiving on the closed socket
          // would fail and be queued again without end.
          if (error == asio::error::operation_aborted || !session->upstream.is_open()) return;
          if (!error) {
            session->lastActive = std::chrono::steady_clock::now();
            std::error_code ignored;
            // Replies leave through the published port's socket, so the client sees them come from
            // the port it wrote to.
            port.socket.send_to(asio::buffer(session->buffer.data(), size), session->client, 0, ignored);
          }
          // A refused datagram (nothing listening yet) does not end the session.
          receiveReplies(port, session);
        });
  }

  void sweepLater() {
    // A quarter of the timeout, but at least 10 ms: 60 s gives a sweep every 15 s, so an idle
    // session ends after about 60 to 75 s, and 20 ms gives 10 ms rather than 5.
    sweepTimer.expires_after(std::max(std::chrono::milliseconds(10), settings.udpIdleTimeout / 4));
    sweepTimer.async_wait([this](std::error_code error) {
      if (error == asio::error::operation_aborted) return;
      const auto now = std::chrono::steady_clock::now();
      for (auto& port : udpPorts)
        std::erase_if(port->sessions, [&](auto& entry) {
          if (now - entry.second->lastActive < settings.udpIdleTimeout) return false;
          std::error_code ignored;
          // Closing cancels the pending receive, whose handler then returns and lets go of the
          // last reference to the session.
          entry.second->upstream.close(ignored);
          --udpSessionCount;
          return true;
        });
      sweepLater();
    });
  }
};

PortForwarder::PortForwarder(const std::vector<ContainerResource::PublishPort>& ports,
                             VantrelExtras::IPv4Address containerAddress, std::shared_ptr<spdlog::logger> log)
    : PortForwarder(ports, containerAddress, Settings{}, std::move(log)) {}

PortForwarder::PortForwarder(const std::vector<ContainerResource::PublishPort>& ports,
                             VantrelExtras::IPv4Address containerAddress, Settings settings,
                             std::shared_ptr<spdlog::logger> log)
    : state_(std::make_unique<State>(settings, std::move(log))) {
  const auto container = asio::ip::make_address_v4(containerAddress.value);
  auto& state = *state_;
  // If a bind or listen throws, state_ is destroyed and closes the sockets bound so far. The
  // thread does not exist yet, so there is none to join.
  for (const auto& port : forwardedPorts(ports)) {
    if (port.proto == PublishProtocol::tcp) {
      auto forwarded = std::make_unique<State::TCPPort>(state.context);
      bindHostSide(forwarded->acceptor, port);
      std::error_code error;
      forwarded->acceptor.listen(tcp::acceptor::max_listen_connections, error);
      if (error) failToBind(port, error);
      forwarded->target = tcp::endpoint(container, port.containerPort);
      forwarded->description = port.description();
      // Stored by pointer, so the references held by handlers do not depend on the vector's own
      // storage.
      state.tcpPorts.push_back(std::move(forwarded));
    } else {
      auto forwarded = std::make_unique<State::UDPPort>(state.context);
      bindHostSide(forwarded->socket, port);
      forwarded->target = udp::endpoint(container, port.containerPort);
      forwarded->description = port.description();
      state.udpPorts.push_back(std::move(forwarded));
    }
  }
  // Work has to be queued before the thread starts, because run() returns as soon as it has
  // nothing to wait for.
  for (auto& port : state.tcpPorts) state.acceptNext(*port);
  for (auto& port : state.udpPorts) state.receiveNext(*port);
  if (!state.udpPorts.empty()) state.sweepLater();
  state.thread = std::thread([&state] {
    try {
      // An exception that left the thread's function would end the whole process, so it is caught
      // and logged.
      state.context.run();
    } catch (const std::exception& error) {
      state.log->error("port forwarding stopped: {}", error.what());
    }
  });
}

PortForwarder::~PortForwarder() {
  // After the stop and the join no handler can run, so no relay can be added behind the swap
  // below.
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
  std::vector<std::shared_ptr<VantrelOS::BidirectionalRelay>> relays;
  {
    std::lock_guard lock(state_->relaysMutex);
    // Taken out under the lock but waited for without it, so the mutex is not held while the
    // relays finish.
    relays.swap(state_->relays);
  }
  for (const auto& relay : relays) {
    relay->stop();
    relay->waitForCompletion();
  }
}

std::size_t PortForwarder::activeConnections() const {
  std::lock_guard lock(state_->relaysMutex);
  // Counts the unfinished ones, as the list may still hold relays that have completed.
  return static_cast<std::size_t>(std::count_if(state_->relays.begin(), state_->relays.end(),
                                                [](const auto& each) { return !each->completed(); }));
}

std::size_t PortForwarder::activeUDPSessions() const {
  return state_->udpSessionCount;
}

}  // namespace apiserver
