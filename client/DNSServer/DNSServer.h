// A DNS server: receives queries as datagrams on a UDP port or a Unix-domain
// datagram socket, asks its handler and sends the encoded reply back. Queries
// are answered one at a time, in arrival order, on the thread that runs it;
// the socket itself is served by the process's shared event loop.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "DNSServer/Handlers/DNSHandler.h"
#include "DNSServer/Sockets/AddressedDatagram.h"

namespace spdlog {
class logger;
}

namespace DNSServer {

class DatagramChannel;

class DNSServer {
 public:
  // Without a logger the server writes nothing.
  explicit DNSServer(AnyDNSHandler handler, std::shared_ptr<spdlog::logger> log = nullptr);

  // Answers the queries; never null. A run uses the handler it held when it
  // started.
  AnyDNSHandler handler;

  // Serves UDP on the first address the host resolves to until the stop is
  // requested (then throws CancellationError) or a receive fails (throws that
  // error). Bind and resolution errors are thrown unchanged.
  void run(const std::string& host, int port, std::stop_token stop = {}) const;
  // The same on a Unix-domain datagram socket. A socket file left at the path
  // is replaced; anything else there fails the run. The file stays when the
  // run ends.
  void run(const std::filesystem::path& socketPath, std::stop_token stop = {}) const;
  // Does nothing: a run ends when its stop is requested.
  void stop() const {}

 private:
  // Serves the bound channel until it ends; logs each datagram's arrival
  // and handling when `logPackets` is set.
  void serve(DatagramChannel& channel, std::stop_token stop, bool logPackets) const;
  // One datagram from payload to reply. Throws only when even the error
  // reply cannot be encoded.
  void handle(DatagramWriter& outbound, AddressedDatagram& packet) const;

  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace DNSServer
