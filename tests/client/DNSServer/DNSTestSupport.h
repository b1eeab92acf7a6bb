// Pieces the DNS server tests share: wire bytes from hex text, a server run
// on a thread of its own, a datagram client over UDP or a Unix socket and a
// client of DNS over TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DNSServer/DNSServer.h"

namespace dnstest {

using Bytes = std::vector<std::uint8_t>;

// "12 34 ab" or "1234ab" to bytes.
Bytes hexBytes(std::string_view hex);
std::string hexText(const Bytes& bytes);

// A standard query for one name, with RD set, in wire form.
Bytes queryBytes(std::uint16_t id, const std::string& name,
                 DNSServer::ResourceRecordType type = DNSServer::ResourceRecordType::host);

// The id every readiness probe carries; clients drop replies to probes.
constexpr std::uint16_t probeId = 0xBEEF;

// A DNSServer::run on a thread of its own, stopped through its stop token.
class ServerThread {
 public:
  // The run function gets the thread's stop token.
  explicit ServerThread(std::function<void(std::stop_token)> run);
  ~ServerThread();

  // Requests the stop and waits (up to 30 seconds) for the run to end;
  // returns what it threw (null when it returned).
  std::exception_ptr stop();
  // Waits (up to 30 seconds) for the run to end on its own.
  std::exception_ptr waitForEnd();

 private:
  std::promise<void> ended_;
  std::future<void> outcome_;
  std::jthread thread_;
};

class DatagramClient {
 public:
  // A UDP client of 127.0.0.1:port.
  static DatagramClient udp(int port);
  // A Unix-domain client of the server's socket, bound to `clientPath` so
  // that replies can reach it; unbound when `clientPath` is empty.
  static DatagramClient unixDomain(std::filesystem::path serverPath, std::filesystem::path clientPath);

  DatagramClient(DatagramClient&& other) noexcept;
  ~DatagramClient();

  void send(const Bytes& payload) const;
  // The next datagram that is not a probe reply, or none within the limit.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Sends and waits for the reply; fails the test when none comes.
  DNSServer::Message exchange(const Bytes& payload) const;

  // Sends probes until the server answers one (up to 30 seconds).
  void waitUntilServing() const;

 private:
  DatagramClient(int descriptor, std::vector<std::uint8_t> address);
  int descriptor_ = -1;
  std::vector<std::uint8_t> address_;  // the server's socket address
};

// A connection to a TCP server on 127.0.0.1, each message after its two-byte
// length.
class StreamClient {
 public:
  // Connects, retrying while the server is not yet listening (up to 30
  // seconds).
  explicit StreamClient(int port);
  StreamClient(StreamClient&& other) noexcept;
  ~StreamClient();

  // The message with its length before it.
  void send(const Bytes& payload) const;
  // Exactly these bytes.
  void sendRaw(const Bytes& bytes) const;
  // The next message; none when the server closes the connection first or
  // sends nothing within the limit.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Whether the server closes the connection (reads end) within the limit.
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void close();

 private:
  int descriptor_ = -1;
};

}  // namespace dnstest
