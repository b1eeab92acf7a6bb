// The published-port forwarder against servers on loopback standing in for
// a container: ranges become single ports, TCP relays both ways with
// half-closes, UDP keeps one session per client and ends it when quiet, and
// a port in use fails the whole start with the port in the message.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RegistryFixture.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "apiserver/PortForwarder.h"

namespace {

using apiserver::ForwardedPort;
using apiserver::PortForwarder;
using ContainerResource::PublishPort;
using ContainerResource::PublishProtocol;
using VantrelExtras::IPAddress;
using VantrelExtras::IPv4Address;
using VantrelOS::UniqueDescriptor;
using namespace std::chrono_literals;

// The tests hand this to the forwarder as the container's address, since the servers that play the
// container listen on 127.0.0.1.
const IPv4Address loopback("127.0.0.1");

// Port and address go in network byte order, hence `htons` and `htonl`. Port 0 is allowed and
// leaves the choice of a free port to the kernel at bind.
sockaddr_in localAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A taken port makes this throw, and the tests use that as their probe for whether a port is still
// held. A failed `socket` call ends in the same throw, because bind then refuses the bad
// descriptor.
UniqueDescriptor boundSocket(int type, int port) {
  UniqueDescriptor socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const auto address = localAddress(port);
  // `SO_REUSEADDR` is not set, so a socket still listening on the port makes this bind fail.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::system_error(errno, std::generic_category(), "bind");
  return socket;
}

// Asks the kernel which port the socket got, which is how a socket bound to port 0 learns its
// number.
int boundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A UDP port nobody holds right now.
int freeUDPPort() {
  // The temporary socket closes at the end of this statement, so the port is free again when the
  // caller gets the number. Nothing reserves it from then on.
  return boundPort(boundSocket(SOCK_DGRAM, 0).get());
}

// True also when the peer has hung up or the socket has an error, as poll reports those unasked.
// The read that follows then returns 0 or less and doesn't block. False means the limit passed or
// poll itself failed.
bool readable(int socket, std::chrono::milliseconds limit) {
  pollfd wanted{socket, POLLIN, 0};
  return ::poll(&wanted, 1, static_cast<int>(limit.count())) == 1;
}

// Everything until the peer's end of stream (10 seconds at most).
std::string readToEnd(int socket) {
  std::string text;
  char buffer[4096];
  // The wait starts anew for each chunk, so a slow but steady sender is read to its end, and only
  // 10 seconds of silence stop the loop early.
  while (readable(socket, 10s)) {
    const auto count = ::read(socket, buffer, sizeof buffer);
    // 0 is the peer's end of stream and a negative count an error; both return what was gathered
    // so far.
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// The container's side of TCP: answers each connection with "got:" and all
// it was sent, once the client has half-closed.
class TCPServer {
 public:
  // Port 0 lets the kernel choose, so servers in tests running side by side don't collide. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  TCPServer() : listener_(boundSocket(SOCK_STREAM, 0)) {
    ::listen(listener_.get(), 16);
    // Connections are served one after another on this thread. A client that doesn't half-close
    // holds up the next one until its stream ends or stays silent for 10 seconds.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Waking every 50 ms lets the loop see the stop request; a plain blocking accept would
        // leave the destructor's join waiting for a client.
        if (!readable(listener_.get(), 50ms)) continue;
        UniqueDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The reply is built after the whole request is read. The test of a large text relies on
        // this: the client writes all of it before it reads, and a server answering midway could
        // leave both sides blocked on full buffers.
        const auto text = "got:" + readToEnd(client.get());
        (void)::write(client.get(), text.data(), text.size());
      }
    });
  }
  int port() const { return boundPort(listener_.get()); }

 private:
  // Declared before the thread so that it is destroyed after it: the jthread's destructor requests
  // the stop and joins while the descriptor is still open.
  UniqueDescriptor listener_;
  std::jthread thread_;
};

// The container's side of UDP: answers each datagram with "echo:" and it.
class UDPServer {
 public:
  // Bound before the thread starts, so a datagram sent right after construction waits in the
  // socket's buffer.
  UDPServer() : socket_(boundSocket(SOCK_DGRAM, 0)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The same 50 ms wait as in the TCP server, so that the stop request is noticed without
        // any traffic.
        if (!readable(socket_.get(), 50ms)) continue;
        char buffer[2048];
        // The sender's address is kept for the reply. Behind the forwarder that is the forwarder's
        // own socket, so the echo has to pass back through it to reach the client.
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto count =
            ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (count < 0) continue;
        const auto reply = "echo:" + std::string(buffer, static_cast<std::size_t>(count));
        ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  int port() const { return boundPort(socket_.get()); }

 private:
  // Must stay above the thread, which uses it until it is joined.
  UniqueDescriptor socket_;
  std::jthread thread_;
};

UniqueDescriptor connectTo(int port) {
  UniqueDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = localAddress(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  return socket;
}

// Sends the text, half-closes and collects the answer. The half-close is required: TCPServer
// answers at end of stream, so without it the exchange would sit out the 10 second wait.
std::string tcpExchange(int port, const std::string& text) {
  auto socket = connectTo(port);
  EXPECT_EQ(::write(socket.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::shutdown(socket.get(), SHUT_WR);
  return readToEnd(socket.get());
}

// The reply to one datagram sent from `socket` to the port; empty when none comes.
std::string udpExchange(int socket, int port, const std::string& text) {
  const auto address = localAddress(port);
  ::sendto(socket, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Datagrams can be lost without an error, so the wait has a limit, and a missing reply shows up
  // as a failed comparison instead of a hang.
  if (!readable(socket, 10s)) return "";
  char buffer[2048];
  const auto count = ::recv(socket, buffer, sizeof buffer, 0);
  return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : "";
}

// The defaults publish a single port on 127.0.0.1. With a count above 1 both port numbers are the
// first of their range.
PublishPort published(int hostPort, int containerPort, PublishProtocol proto, int count = 1,
                      const std::string& hostAddress = "127.0.0.1") {
  return PublishPort(IPAddress(hostAddress), static_cast<std::uint16_t>(hostPort),
                     static_cast<std::uint16_t>(containerPort), proto, static_cast<std::uint16_t>(count));
}

// Polls every 20 ms. The condition is tested before the clock, so it runs at least once, and one
// that already holds returns without sleeping.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PortForwarderTest, RangesBecomeSinglePortsInOrder) {
  // The first entry covers host ports 8080 to 8082 and container ports 80 to 82, both counting up
  // together. The last one ends on 65535, the highest port there is, so a range may reach the
  // limit.
  const auto ports = apiserver::forwardedPorts({published(8080, 80, PublishProtocol::tcp, 3, "0.0.0.0"),
                                                published(53, 5353, PublishProtocol::udp, 1, "::1"),
                                                published(65534, 1000, PublishProtocol::udp, 2)});
  std::vector<std::string> seen;
  for (const auto& port : ports)
    seen.push_back(port.description() + " -> " + std::to_string(port.containerPort));
  EXPECT_EQ(seen, (std::vector<std::string>{"0.0.0.0:8080/tcp -> 80", "0.0.0.0:8081/tcp -> 81",
                                            "0.0.0.0:8082/tcp -> 82", "[::1]:53/udp -> 5353",
                                            "127.0.0.1:65534/udp -> 1000", "127.0.0.1:65535/udp -> 1001"}));
}

TEST(PortForwarderTest, RelaysTCPBothWaysAndEndsConnectionsWhenStopped) {
  TCPServer server;
  const int hostPort = testsupport::freeLocalPort();
  // Lives outside the block below, so the client's end outlasts the forwarder and can observe how
  // it ends the connection.
  UniqueDescriptor open;
  {
    PortForwarder forwarder({published(hostPort, server.port(), PublishProtocol::tcp)}, loopback);
    EXPECT_EQ(tcpExchange(hostPort, "hello"), "got:hello");
    // 1 MiB of text, far more than one read's worth, so the relay has to carry on over many
    // partial reads and writes without losing bytes.
    const std::string large(1 << 20, 'x');
    EXPECT_EQ(tcpExchange(hostPort, large), "got:" + large);

    // A connection still open when the forwarder goes is ended with it.
    open = connectTo(hostPort);
    // `connect` succeeds once the kernel has finished the handshake, perhaps before the forwarder
    // has accepted. Waiting for the count makes sure the forwarder really holds this connection
    // when it is destroyed. A count of exactly 1 also requires the two earlier exchanges to have
    // been dropped from it.
    ASSERT_TRUE(eventually([&] { return forwarder.activeConnections() == 1; }));
  }
  EXPECT_EQ(readToEnd(open.get()), "");
  EXPECT_THROW(connectTo(hostPort), std::system_error) << "the port still listens";
}

TEST(PortForwarderTest, AConnectionToAClosedContainerPortIsClosed) {
  // The number of a port that was free a moment ago and that nothing here listens on, so the
  // forwarder's own connect to the container is refused.
  const int closedPort = testsupport::freeLocalPort();
  const int hostPort = testsupport::freeLocalPort();
  PortForwarder forwarder({published(hostPort, closedPort, PublishProtocol::tcp)}, loopback);
  // The client's connect succeeds because the host port does listen; the failure on the
  // container's side can reach it only as an end of stream with no bytes.
  auto socket = connectTo(hostPort);
  EXPECT_EQ(readToEnd(socket.get()), "");
  // The forwarder still accepts after that.
  auto again = connectTo(hostPort);
  EXPECT_EQ(readToEnd(again.get()), "");
}

TEST(PortForwarderTest, UDPSessionsPerClientEndWhenQuiet) {
  UDPServer server;
  const int hostPort = freeUDPPort();
  PortForwarder::Settings settings;
  // Short enough for the test to see sessions expire, yet long compared with a loopback exchange,
  // as both sessions must still be alive when they are counted below.
  settings.udpIdleTimeout = 300ms;
  PortForwarder forwarder({published(hostPort, server.port(), PublishProtocol::udp)}, loopback, settings);

  // Two sockets have two source ports, and so count as two clients although they share an address.
  auto first = boundSocket(SOCK_DGRAM, 0);
  auto second = boundSocket(SOCK_DGRAM, 0);
  EXPECT_EQ(udpExchange(first.get(), hostPort, "one"), "echo:one");
  EXPECT_EQ(udpExchange(second.get(), hostPort, "two"), "echo:two");
  EXPECT_EQ(udpExchange(first.get(), hostPort, "three"), "echo:three");
  // Two after three exchanges: the third datagram came from the first client again and used the
  // session it already had.
  EXPECT_EQ(forwarder.activeUDPSessions(), 2u);

  ASSERT_TRUE(eventually([&] { return forwarder.activeUDPSessions() == 0; })) << "quiet sessions live on";
  // A client that comes back gets a new session.
  EXPECT_EQ(udpExchange(first.get(), hostPort, "four"), "echo:four");
}

TEST(PortForwarderTest, APortInUseFailsTheWholeStartNamingThePort) {
  const struct {
    PublishProtocol proto;
    int type;
  } cases[] = {{PublishProtocol::tcp, SOCK_STREAM}, {PublishProtocol::udp, SOCK_DGRAM}};
  for (const auto& each : cases) {
    const std::string proto(ContainerResource::rawValue(each.proto));
    // Stays open for the whole round, so the port is in use while the forwarder starts.
    auto taken = boundSocket(each.type, 0);
    if (each.type == SOCK_STREAM) ::listen(taken.get(), 1);
    const int takenPort = boundPort(taken.get());
    const int freePort = each.type == SOCK_STREAM ? testsupport::freeLocalPort() : freeUDPPort();
    try {
      // The free port comes first in the list, so it is already bound when the taken one fails. In
      // the other order the check after the catch would prove nothing about cleaning up.
      PortForwarder forwarder({published(freePort, 80, each.proto), published(takenPort, 81, each.proto)},
                              loopback);
      // Reached only if the constructor did not throw.
      ADD_FAILURE() << proto << ": started on a port in use";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::exists) << proto;
      EXPECT_EQ(error.message,
                "port 127.0.0.1:" + std::to_string(takenPort) + "/" + proto + " is already in use");
    }
    // The port bound before the failure was let go.
    EXPECT_NO_THROW(boundSocket(each.type, freePort)) << proto;
  }
}

TEST(PortForwarderTest, AllAddressesTakesLoopbackClients) {
  TCPServer server;
  const int hostPort = testsupport::freeLocalPort();
  for (const char* all : {"0.0.0.0", "::"}) {
    PortForwarder forwarder({published(hostPort, server.port(), PublishProtocol::tcp, 1, all)}, loopback);
    EXPECT_EQ(tcpExchange(hostPort, all), std::string("got:") + all);
  }
}

}  // namespace
