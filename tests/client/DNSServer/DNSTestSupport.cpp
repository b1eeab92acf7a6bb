/*
 * Turns hex text into bytes, builds queries, runs a server function on a thread of its own and
 * talks to it through datagram or stream sockets. A test starts the thread first, then lets a
 * client find the server: the datagram client sends probes until one is answered, the stream
 * client repeats its connect. Answers to surplus probes can still be queued after that, so the
 * datagram receive drops replies that carry the probe id. The clients' waits for data run against
 * a steady-clock deadline fixed on entry, so partial reads and skipped datagrams do not extend
 * them.
 */
#include "DNSTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dnstest {

using namespace DNSServer;

// Blanks are removed before the digits are paired, so they may stand anywhere, even inside a pair.
// A last digit without a partner is left out, and a pair that does not start with a hex digit
// makes std::stoi throw.
Bytes hexBytes(std::string_view hex) {
  Bytes bytes;
  std::string digits;
  // isspace is defined only for unsigned char values and EOF, hence the cast of a possibly
  // negative char.
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(std::uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string hexText(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    // High half first: 0x3c gives "3", then "c".
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// The class is fixed to internet. Tests that need a type or class the model has no value for patch
// the returned bytes instead.
Bytes queryBytes(std::uint16_t id, const std::string& name, ResourceRecordType type) {
  Message query;
  query.id = id;
  query.recursionDesired = true;
  query.questions.push_back(Question{name, type, ResourceRecordClass::internet});
  return query.serialize();
}

// The members are set up in the order of their declaration, so the future is taken from the
// promise before the thread that fulfils it starts. On destruction the order is reversed and the
// thread is joined while the promise still exists. The thread holds `this`, so the object must
// stay where it was built.
ServerThread::ServerThread(std::function<void(std::stop_token)> run)
    : outcome_(ended_.get_future()), thread_([this, run = std::move(run)](std::stop_token stop) {
        try {
          run(stop);
          ended_.set_value();
        } catch (...) {
          // An exception leaving a thread function would end the process; kept in the future, it
          // reaches the caller of stop or waitForEnd.
          ended_.set_exception(std::current_exception());
        }
      }) {}

ServerThread::~ServerThread() {
  stop();
}

std::exception_ptr ServerThread::stop() {
  thread_.request_stop();
  return waitForEnd();
}

std::exception_ptr ServerThread::waitForEnd() {
  // get() below leaves the future invalid, so the outcome is reported once. A later call, such as
  // the destructor's after an explicit stop(), returns null at once.
  if (!outcome_.valid()) return nullptr;
  if (outcome_.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("the DNS server did not end within 30 seconds");
  try {
    outcome_.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

DatagramClient::DatagramClient(int descriptor, std::vector<std::uint8_t> address)
    : descriptor_(descriptor), address_(std::move(address)) {}

// The source is left with -1, so only one of the two objects closes the socket.
DatagramClient::DatagramClient(DatagramClient&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), address_(std::move(other.address_)) {}

DatagramClient::~DatagramClient() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

DatagramClient DatagramClient::udp(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(std::uint16_t(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is kept as plain bytes, so that IPv4 and Unix addresses, which differ in size,
  // share one member and send needs no case for either.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&server);
  return DatagramClient(descriptor, std::vector<std::uint8_t>(bytes, bytes + sizeof server));
}

DatagramClient DatagramClient::unixDomain(std::filesystem::path serverPath,
                                          std::filesystem::path clientPath) {
  const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "socket");
  auto address = [](const std::filesystem::path& path) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // Copying at most one byte less than the array holds keeps the last byte zero, as `local{}`
    // set it.
    std::strncpy(local.sun_path, path.c_str(), sizeof local.sun_path - 1);
    return local;
  };
  // Binding creates a socket file at clientPath and fails when something already exists there, so
  // each client needs a path of its own.
  if (!clientPath.empty()) {
    const auto client = address(clientPath);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&client), sizeof client) != 0)
      throw std::system_error(errno, std::generic_category(), "bind " + clientPath.string());
  }
  const auto server = address(serverPath);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&server);
  return DatagramClient(descriptor, std::vector<std::uint8_t>(bytes, bytes + sizeof server));
}

void DatagramClient::send(const Bytes& payload) const {
  // A server still binding refuses the datagram; callers that must not lose
  // one wait with waitUntilServing first.
  ::sendto(descriptor_, payload.data(), payload.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(address_.data()), socklen_t(address_.size()));
}

std::optional<Bytes> DatagramClient::receive(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Only a negative rest ends the wait, so a limit of zero still polls once and picks up a
    // datagram that is already queued.
    if (left.count() < 0) return std::nullopt;
    pollfd readable{descriptor_, POLLIN, 0};
    if (::poll(&readable, 1, int(left.count())) <= 0) continue;
    // Larger than the payload of any UDP datagram, so none is cut short.
    Bytes buffer(65536);
    const auto count = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
    if (count < 0) continue;
    buffer.resize(std::size_t(count));
    // The id is the first two bytes, high byte first: 0xBE and 0xEF make 0xBEEF. A datagram too
    // short to hold an id is handed to the caller.
    if (buffer.size() >= 2 && ((buffer[0] << 8) | buffer[1]) == probeId) continue;
    return buffer;
  }
}

// Takes the next reply without comparing ids, so replies to earlier sends have to be read before
// this is called.
Message DatagramClient::exchange(const Bytes& payload) const {
  send(payload);
  const auto reply = receive();
  if (!reply) throw std::runtime_error("no reply within 30 seconds");
  return Message::deserialize(*reply);
}

void DatagramClient::waitUntilServing() const {
  const auto probe = queryBytes(probeId, "probe.test.");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    send(probe);
    pollfd readable{descriptor_, POLLIN, 0};
    // The 100 ms wait also paces the probes. A slow server may get several of them and answer the
    // rest later, which is why receive has to skip them.
    if (::poll(&readable, 1, 100) <= 0) continue;
    Bytes buffer(65536);
    const auto count = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
    if (count >= 2 && ((buffer[0] << 8) | buffer[1]) == probeId) return;
  }
  throw std::runtime_error("the DNS server did not answer within 30 seconds");
}

namespace {

// Reads exactly bytes.size() bytes; false on the end of the stream, an error
// or the deadline.
bool readStream(int descriptor, Bytes& bytes, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{descriptor, POLLIN, 0};
    if (::poll(&readable, 1, int(left.count())) <= 0) continue;
    // A stream may deliver a message in pieces, so each read continues after the bytes already
    // there and asks only for the rest.
    const auto count = ::recv(descriptor, bytes.data() + done, bytes.size() - done, 0);
    if (count <= 0) return false;
    done += std::size_t(count);
  }
  return true;
}

}  // namespace

StreamClient::StreamClient(int port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(std::uint16_t(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    // A socket whose connect failed is in an unspecified state, so every attempt gets a new one.
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return;
    ::close(descriptor_);
    // The socket is closed before the throw below, because the destructor does not run for an
    // object whose constructor throws.
    descriptor_ = -1;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no TCP server on port " + std::to_string(port) + " within 30 seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

StreamClient::StreamClient(StreamClient&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

StreamClient::~StreamClient() {
  close();
}

void StreamClient::close() {
  // The member becomes -1 before the call, so a second close, or the destructor after one, does
  // nothing.
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

void StreamClient::send(const Bytes& payload) const {
  // High byte first: 300 bytes give 01 2c. The payload must not exceed 65535 bytes, the most that
  // two bytes can tell.
  Bytes framed{std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())};
  framed.insert(framed.end(), payload.begin(), payload.end());
  sendRaw(framed);
}

void StreamClient::sendRaw(const Bytes& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error to throw; without it SIGPIPE
    // would end the test process.
    const auto count = ::send(descriptor_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count < 0) throw std::system_error(errno, std::generic_category(), "send");
    done += std::size_t(count);
  }
}

// One deadline covers prefix and message together. A prefix of 00 1d asks for 29 more bytes; a
// prefix of zero yields an empty message, which differs from none.
std::optional<Bytes> StreamClient::receive(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Bytes prefix(2);
  if (!readStream(descriptor_, prefix, deadline)) return std::nullopt;
  Bytes message(std::size_t(prefix[0]) << 8 | prefix[1]);
  if (!readStream(descriptor_, message, deadline)) return std::nullopt;
  return message;
}

// Bytes that still arrive are read and thrown away, so replies of interest must be received first.
// A reset connection counts as closed, like an orderly end.
bool StreamClient::closedByServer(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{descriptor_, POLLIN, 0};
    if (::poll(&readable, 1, int(left.count())) <= 0) continue;
    char byte;
    const auto count = ::recv(descriptor_, &byte, 1, 0);
    if (count <= 0) return true;
  }
}

}  // namespace dnstest
