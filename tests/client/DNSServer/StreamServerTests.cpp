// DNS over TCP on 127.0.0.1: several queries on one connection, and the
// connections the server closes (idle, oversized, beyond its limit, on stop).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/logger.h>
#include <sys/socket.h>

#include <map>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSTestSupport.h"
#include "RecordingLogSink.h"
#include "RegistryFixture.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace streamservertests {

using namespace DNSServer;
using namespace std::chrono_literals;
using dnstest::Bytes;
using dnstest::queryBytes;
using dnstest::ServerThread;
using dnstest::StreamClient;
using VantrelExtras::IPv4Address;

AnyDNSHandler webTable() {
  return std::make_shared<StandardQueryValidator>(std::make_shared<HostTableResolver>(
      std::map<std::string, IPv4Address>{{"web.example.test", IPv4Address("10.0.0.5")}}, 300));
}

// A server on 127.0.0.1 at a reserved port.
struct TcpServer {
  // Must stay declared before the thread: members are initialised in declaration order, and the
  // thread's function copies this port.
  int port = testsupport::freeLocalPort();
  ServerThread thread;
  // Server, port and limits are captured by value because the run goes on after the constructor's
  // parameters are gone.
  explicit TcpServer(DNSServer::DNSServer server, StreamLimits limits = {})
      : thread([server, port = port, limits](std::stop_token stop) {
          server.runTCP("127.0.0.1", port, stop, limits);
        }) {}
};

// Throws when there is no reply, so a test fails with a message instead of dereferencing an empty
// optional.
Message decoded(const std::optional<Bytes>& reply) {
  if (!reply) throw std::runtime_error("no reply");
  return Message::deserialize(*reply);
}

TEST(StreamServing, AnswersSeveralQueriesOnOneConnectionInOrder) {
  TcpServer served{DNSServer::DNSServer(webTable())};
  StreamClient client(served.port);

  // Three queries in one write, and a fourth whose length and bytes arrive apart.
  Bytes burst;
  // On TCP each DNS message follows its length in two bytes, high byte first. Joining three such
  // frames in one buffer makes the server find the message boundaries itself.
  for (const auto& query : {queryBytes(1, "web.example.test"), queryBytes(2, "nothing.test"),
                            queryBytes(3, "web.example.test", ResourceRecordType::host6)}) {
    burst.push_back(std::uint8_t(query.size() >> 8));
    burst.push_back(std::uint8_t(query.size()));
    burst.insert(burst.end(), query.begin(), query.end());
  }
  client.sendRaw(burst);
  const auto last = queryBytes(4, "WEB.example.test");
  // The high length byte can be a plain 0 because a query for this short name stays well below 256
  // bytes.
  client.sendRaw({0, std::uint8_t(last.size())});
  // The split falls inside the message, so a server that took one read for one query would decode
  // five bytes and fail.
  client.sendRaw(Bytes(last.begin(), last.begin() + 5));
  client.sendRaw(Bytes(last.begin() + 5, last.end()));

  // Query 2 asks for a name outside the table. Query 3 asks for a known name but for an IPv6
  // address, which is a success with nothing in it. Query 4 shows that upper case matches the
  // lower-case entry.
  const struct {
    std::uint16_t id;
    ReturnCode code;
    std::size_t answers;
  } expected[] = {{1, ReturnCode::noError, 1},
                  {2, ReturnCode::nonExistentDomain, 0},
                  {3, ReturnCode::noError, 0},
                  {4, ReturnCode::noError, 1}};
  for (const auto& each : expected) {
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply to query " << each.id;
    const auto message = Message::deserialize(*reply);
    EXPECT_EQ(message.id, each.id);
    EXPECT_EQ(message.returnCode, each.code) << each.id;
    // Bytes 6 and 7 of a DNS header hold the answer count, high byte first, so byte 7 alone is
    // enough for counts below 256.
    EXPECT_EQ(std::size_t(reply->at(7)), each.answers) << each.id;
    if (each.answers == 1) {
      // An IPv4 record ends with its four address bytes, and with one answer and nothing after it
      // these are also the last bytes of the message.
      EXPECT_EQ(IPv4Address(Bytes(reply->end() - 4, reply->end())).description(), "10.0.0.5");
    }
  }
}

TEST(StreamServing, ClosesConnectionsThatIdleOrSendTooMuch) {
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  auto logger = std::make_shared<spdlog::logger>("dns", sink);
  TcpServer served{DNSServer::DNSServer(webTable(), logger), StreamLimits{.idleTimeout = 300ms}};

  // The first three cases stop short of a full frame and run into the 300 ms idle limit; the third
  // announces 40 bytes and sends two. The last announces 0x0201, which is 513, one more than the
  // limit, and is refused on the length alone since no body follows.
  const struct {
    const char* what;
    Bytes sent;
  } cases[] = {
      {"nothing sent", {}},
      {"half a length", {0}},
      {"a query cut short", {0, 40, 0x12, 0x34}},
      {"a query over 512 bytes", {0x02, 0x01}},
  };
  for (const auto& each : cases) {
    StreamClient client(served.port);
    client.sendRaw(each.sent);
    EXPECT_TRUE(client.closedByServer()) << each.what;
  }
  // Comparing the whole list also shows that the three idle closes log nothing. The line has to be
  // written before the connection closes, as the close is all the test waits for.
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"dropping oversized DNS packet: 513 bytes"});

  // A query that does not decode is answered and the connection stays.
  StreamClient client(served.port);
  // Three bytes hold an id and one byte more, less than the 12-byte DNS header.
  client.send({0x12, 0x34, 0x00});
  EXPECT_EQ(decoded(client.receive()).returnCode, ReturnCode::formatError);
  client.send(queryBytes(5, "web.example.test"));
  EXPECT_EQ(decoded(client.receive()).id, 5);
}

TEST(StreamServing, ClosesConnectionsBeyondItsLimit) {
  TcpServer served{DNSServer::DNSServer(webTable()), StreamLimits{.maxConnections = 1}};
  StreamClient first(served.port);
  first.send(queryBytes(1, "web.example.test"));
  // Waiting for this reply makes sure the first connection holds the only place before the second
  // one is opened.
  ASSERT_EQ(decoded(first.receive()).id, 1);

  StreamClient second(served.port);
  EXPECT_TRUE(second.closedByServer());
  first.send(queryBytes(2, "web.example.test"));
  EXPECT_EQ(decoded(first.receive()).id, 2) << "the open connection is served on";

  // Once the first has gone, a new connection is served.
  first.close();
  // The server notices the close in its own time and may turn away connections until then, so each
  // round opens a fresh one. If none is served before the deadline, decoded() throws below.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<Bytes> reply;
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    StreamClient next(served.port);
    next.send(queryBytes(3, "web.example.test"));
    reply = next.receive(5s);
  }
  EXPECT_EQ(decoded(reply).id, 3);
}

TEST(StreamServing, StopEndsTheRunAndClosesOpenConnections) {
  // With ten minutes of idle time allowed, the close seen at the end can only come from the stop.
  TcpServer served{DNSServer::DNSServer(webTable()), StreamLimits{.idleTimeout = 600s}};
  StreamClient client(served.port);
  client.send(queryBytes(1, "web.example.test"));
  ASSERT_TRUE(client.receive());

  const auto outcome = served.thread.stop();
  // A null pointer would mean the run ended without an exception, and rethrowing null is
  // undefined, so the test must end here in that case.
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), VantrelExtras::CancellationError);
  EXPECT_TRUE(client.closedByServer());
}

TEST(StreamServing, ReportsBindFailures) {
  const int port = testsupport::freeLocalPort();
  VantrelOS::UniqueDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening matters: on Linux, two sockets that both set SO_REUSEADDR can bind the same port as
  // long as neither listens.
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  EXPECT_THROW(DNSServer::DNSServer(webTable()).runTCP("127.0.0.1", port), std::system_error);
  // 70000 does not fit in 16 bits. Cut down to them it would become 4464, and the server would
  // quietly bind a different port.
  EXPECT_THROW(DNSServer::DNSServer(webTable()).runTCP("127.0.0.1", 70000), std::system_error);
}

}  // namespace streamservertests
