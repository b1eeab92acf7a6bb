// A DNS server: receives queries as datagrams on a UDP port or a Unix-domain
// datagram socket, asks its handler and sends the encoded reply back. Queries
// are answered one at a time, in arrival order, on the thread that runs it;
// the socket itself is served by the process's shared event loop. It also
// serves DNS over TCP, each connection on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "DNSServer/Handlers/DNSHandler.h"
#include "DNSServer/Handlers/WireForwarder.h"
#include "DNSServer/Sockets/AddressedDatagram.h"

namespace spdlog {
class logger;
}

namespace DNSServer {

class DatagramChannel;

// What one TCP server holds open, and for how long.
struct StreamLimits {
  // Connections beyond these are closed as soon as they are accepted.
  std::size_t maxConnections = 32;
  // A connection that sends no query, or does not finish sending one or
  // reading its reply, within this time is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
};

class DNSServer {
 public:
  // The longest query answered; longer ones are dropped (a TCP connection
  // that sends one is closed).
  static constexpr std::size_t maxQuerySize = 512;

  // Without a logger the server writes nothing.
  explicit DNSServer(AnyDNSHandler handler, std::shared_ptr<spdlog::logger> log = nullptr);

  // Answers the queries; never null. A run uses the handler it held when it
  // started.
  AnyDNSHandler handler;
  // When set, answers in its place what the handler chain has no message for,
  // and queries whose question type or class the message model does not know.
  AnyWireForwarder forwarder;

  // Serves UDP on the first address the host resolves to until the stop is
  // requested (then throws CancellationError) or a receive fails (throws that
  // error). Bind and resolution errors are thrown unchanged.
  void run(const std::string& host, int port, std::stop_token stop = {}) const;
  // The same on a Unix-domain datagram socket. A socket file left at the path
  // is replaced; anything else there fails the run. The file stays when the
  // run ends.
  void run(const std::filesystem::path& socketPath, std::stop_token stop = {}) const;
  // DNS over TCP on the first address the host resolves to: each query and
  // reply carries a two-byte length before it, and a connection may send
  // several queries, answered in order. Serves until the stop is requested
  // (then closes every connection and throws CancellationError). Bind and
  // resolution errors are thrown unchanged.
  void runTCP(const std::string& host, int port, std::stop_token stop = {}, StreamLimits limits = {}) const;
  // Does nothing: a run ends when its stop is requested.
  void stop() const {}

 private:
  // Serves the bound channel until it ends; logs each datagram's arrival
  // and handling when `logPackets` is set.
  void serve(DatagramChannel& channel, std::stop_token stop, bool logPackets) const;
  // One datagram from payload to reply. Throws only when even the error
  // reply cannot be encoded.
  void handle(DatagramWriter& outbound, AddressedDatagram& packet) const;
  // The encoded reply to one query's payload, the error reply when a step
  // fails. Throws only when even the error reply cannot be encoded.
  std::vector<std::uint8_t> reply(std::span<const std::uint8_t> payload, Transport transport) const;
  // Answers the queries of one TCP connection until it ends, idles or the
  // stop is requested; `stopped` turns readable on the stop.
  void serveConnection(int connection, int stopped, const StreamLimits& limits) const;

  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace DNSServer
