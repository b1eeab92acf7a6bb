// A datagram with its peer's socket address: the sender of one received, the
// destination of one to send.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace DNSServer {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "[UDS]/path/of/socket" for a Unix-domain peer ("[UDS]" alone when it has
  // no name), "[IPv4]127.0.0.1:53" and "[IPv6]::1:53" for IP peers.
  std::string description() const;
};

struct AddressedDatagram {
  // The payload is data[readerIndex...].
  std::vector<std::uint8_t> data;
  std::size_t readerIndex = 0;
  SocketAddress remoteAddress;

  std::size_t readableBytes() const { return data.size() - readerIndex; }
  // The unread bytes; the read position moves past them.
  std::span<const std::uint8_t> readAll() {
    std::span<const std::uint8_t> bytes(data.data() + readerIndex, readableBytes());
    readerIndex = data.size();
    return bytes;
  }
};

// Sends addressed datagrams through a socket; write returns once the
// datagram is handed to the socket and throws when it cannot be sent.
class DatagramWriter {
 public:
  virtual ~DatagramWriter() = default;
  virtual void write(const AddressedDatagram& datagram) = 0;
};

}  // namespace DNSServer
