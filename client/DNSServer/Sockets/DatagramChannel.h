// One bound datagram socket on the process's shared event loop, seen as an
// inbound sequence of received datagrams and an outbound writer.
//
// At most 10 received datagrams wait here: once 10 wait unconsumed, reading
// stops, and it starts again when the consumer has brought them below 2, so
// a burst waits in the kernel's socket buffer rather than here. Datagrams
// come out in arrival order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "DNSServer/Sockets/AddressedDatagram.h"

namespace DNSServer {

class DatagramChannel final : public DatagramWriter {
 public:
  // A UDP socket with SO_REUSEADDR bound to the first address the host
  // resolves to. Throws the resolver's or the socket's system_error.
  static std::unique_ptr<DatagramChannel> bindUDP(const std::string& host, int port);
  // A Unix-domain datagram socket bound to the path. A socket file already
  // there is removed first; anything else there fails the bind untouched.
  static std::unique_ptr<DatagramChannel> bindUnix(const std::filesystem::path& path);

  ~DatagramChannel() override;
  DatagramChannel(const DatagramChannel&) = delete;
  DatagramChannel& operator=(const DatagramChannel&) = delete;

  // The next received datagram, in arrival order; none once the socket has
  // closed and every buffered datagram was taken. Throws the receive error
  // after the datagrams buffered before it, and CancellationError as soon as
  // a stop is requested.
  std::optional<AddressedDatagram> next(std::stop_token stop);

  // Sends from the calling thread; see the .cpp for why.
  void write(const AddressedDatagram& datagram) override;

  // Stops writing and reading and closes the socket; returns once it is
  // closed. A Unix-domain socket file stays on disk.
  void close();

 private:
  struct State;
  explicit DatagramChannel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace DNSServer
