// The gateway's forwarding of queries to the host's resolvers, against an
// upstream of the test's own on loopback that answers each query as a case
// asks: the reply relayed byte for byte under the asker's id, malformed and
// foreign replies passed over, silence, replies too long for the asker and
// truncated replies asked again over TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "DNSServer/DNSBindError.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "apiserver/HostResolvers.h"
#include "apiserver/WireDNS.h"

// Named: the test executable may be compiled as one unit.
namespace forwardingresolvertests {

using apiserver::ForwardingResolver;
using apiserver::HostResolvers;
using DNSServer::Transport;
using VantrelOS::UniqueDescriptor;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds DNS messages byte by byte and plays both ends of a forwarded query, so the checks can
// name exact offsets. queryFor makes what an asker sends; the forwarder takes it to a
// FakeUpstream, whose thread notes the query and then sends whatever the case's callback returns,
// usually built by replyTo. The test then compares the bytes that came back and asks received()
// who was asked and how. An upstream has to be bound before forward is called, and the fixture's
// one port joins the two sides, since the nameserver lines give addresses alone. The last test
// calls readQuery directly, without sockets.
constexpr std::uint16_t txtType = 16;

// A query for `name` with RD set, and an EDNS record offering `udpSize`
// when given.
Bytes queryFor(std::uint16_t id, const std::string& name, std::uint16_t type,
               std::optional<std::uint16_t> udpSize = std::nullopt) {
  // The 12-byte header: id, flags, then four 16-bit counts. One question is declared, and the last
  // count (additional records) is 1 only when the EDNS record is appended below, so count and
  // content agree.
  Bytes bytes{std::uint8_t(id >> 8),        std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0,
              std::uint8_t(udpSize ? 1 : 0)};
  std::size_t start = 0;
  // Each label goes out behind its length: "name.example" becomes 4 name 7 example, 13 bytes. With
  // <= and the min above, the last label is taken although no dot follows it; start then passes
  // the end and stops the loop.
  while (start <= name.size()) {
    const auto end = std::min(name.find('.', start), name.size());
    bytes.push_back(std::uint8_t(end - start));
    bytes.insert(bytes.end(), name.begin() + std::ptrdiff_t(start), name.begin() + std::ptrdiff_t(end));
    start = end + 1;
  }
  // The zero ends the name; then come the type and class 1 (IN), high byte first. For
  // "name.example" the question therefore ends at 12 + 14 + 4 = 30.
  bytes.insert(bytes.end(), {0, std::uint8_t(type >> 8), std::uint8_t(type), 0, 1});
  // An OPT record (type 41) has the root name and carries the UDP size where other records carry
  // their class; the six zeros are its TTL and its empty data length.
  if (udpSize)
    bytes.insert(bytes.end(),
                 {0, 0, 41, std::uint8_t(*udpSize >> 8), std::uint8_t(*udpSize), 0, 0, 0, 0, 0, 0});
  return bytes;
}

// A reply to `query` (its header and question) with the code given and
// `records` TXT records of 20 bytes of text each, owned by the question's name.
Bytes replyTo(const Bytes& query, std::uint8_t returnCode, std::size_t records) {
  // Cutting at the question's end drops an EDNS record the query may carry, which is why the
  // additional count is set to zero below.
  const auto questionEnd = apiserver::readQuery(query).questionEnd;
  Bytes reply(query.begin(), query.begin() + std::ptrdiff_t(questionEnd));
  // 0x81 marks a reply with RD still set; the next byte sets RA and holds the return code in its
  // low four bits.
  reply[2] = 0x81;
  reply[3] = std::uint8_t(0x80 | returnCode);
  reply[6] = std::uint8_t(records >> 8);
  reply[7] = std::uint8_t(records);
  reply[10] = reply[11] = 0;
  for (std::size_t index = 0; index < records; ++index) {
    // The owner is a compression pointer to offset 12, where the question's name starts. TTL is
    // 60, and the data length 21 is one length byte plus 20 of text, so a record takes 13 + 20 =
    // 33 bytes.
    reply.insert(reply.end(), {0xC0, 12, 0, txtType, 0, 1, 0, 0, 0, 60, 0, 21, 20});
    // Counting from 1000000000000 keeps the number at 13 digits, so with "record " the text is 20
    // bytes whatever the index; the fixed lengths above depend on it.
    const std::string text = "record " + std::to_string(1000000000000 + index);
    reply.insert(reply.end(), text.begin(), text.end());
  }
  return reply;
}

Bytes truncated(Bytes reply) {
  // 0x02 in the third byte is TC, the flag that tells an asker to try again over TCP.
  reply[2] |= 0x02;
  return reply;
}

// A resolver on `address`:port over UDP, and over TCP when asked. Each query
// gets the messages `respond` makes of it (none: silence).
class FakeUpstream {
 public:
  using Respond = std::function<std::vector<Bytes>(const Bytes& query, Transport transport)>;

  FakeUpstream(const std::string& address, int port, Respond respond, bool tcp)
      : respond_(std::move(respond)) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    // UDP and TCP take the same address and port number, as a resolver's client expects when it
    // turns from one to the other.
    udp_ = UniqueDescriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
      throw std::system_error(errno, std::generic_category(), "bind udp");
    if (tcp) {
      tcp_ = UniqueDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // Cases in a loop bind the same port again and again; without this, a connection of the case
      // before, still in TIME_WAIT, could make the bind fail.
      const int on = 1;
      ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(tcp_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
          ::listen(tcp_.get(), 4) != 0)
        throw std::system_error(errno, std::generic_category(), "bind tcp");
    }
    // Started last, once the sockets are bound: a query sent right after construction waits in the
    // socket until the thread reads it.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  // The queries received, in order, with how they came.
  std::vector<std::pair<Bytes, Transport>> received() const {
    // Returns a copy made under the lock, as the thread may still be adding entries.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Without TCP the second descriptor is invalid, so poll is given only the first entry. The
      // 50 ms limit bounds how long a stop request goes unseen while nothing arrives.
      pollfd watched[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      if (::poll(watched, tcp_.valid() ? 2 : 1, 50) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        // Room for the largest length a UDP datagram can state, so no query is cut; it is resized
        // to what came.
        Bytes query(65535);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const auto size = ::recvfrom(udp_.get(), query.data(), query.size(), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
        if (size < 0) continue;
        query.resize(std::size_t(size));
        for (const auto& reply : note(query, Transport::datagram))
          ::sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                   length);
      }
      if (tcp_.valid() && (watched[1].revents & POLLIN))
        serveConnection(UniqueDescriptor(::accept(tcp_.get(), nullptr, nullptr)));
    }
  }

  void serveConnection(UniqueDescriptor connection) {
    // Connections are served on the same thread as UDP, so a client that sends nothing may hold up
    // a receive, and the join at destruction, for five seconds at most.
    timeval limit{5, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t prefix[2];
    if (::recv(connection.get(), prefix, 2, MSG_WAITALL) != 2) return;
    // DNS over TCP puts a two-byte length, high byte first, before each message: 0 and 30 announce
    // 30 bytes. MSG_WAITALL is needed because a stream may deliver them in pieces.
    Bytes query(std::size_t(prefix[0]) << 8 | prefix[1]);
    if (::recv(connection.get(), query.data(), query.size(), MSG_WAITALL) != ssize_t(query.size())) return;
    for (const auto& reply : note(query, Transport::stream)) {
      // The same length prefix for the reply: 1349 bytes go out behind 5 and 69 (5 * 256 + 69).
      Bytes framed{std::uint8_t(reply.size() >> 8), std::uint8_t(reply.size())};
      framed.insert(framed.end(), reply.begin(), reply.end());
      ::send(connection.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
    }
  }

  // Notes the query before the answer is made, so a test that has its reply also finds the query
  // in received(). The callback runs outside the lock, on the upstream's thread, and must not
  // throw: an exception leaving that thread ends the process.
  std::vector<Bytes> note(const Bytes& query, Transport transport) {
    {
      std::lock_guard lock(mutex_);
      received_.emplace_back(query, transport);
    }
    return respond_(query, transport);
  }

  Respond respond_;
  UniqueDescriptor udp_;
  UniqueDescriptor tcp_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Bytes, Transport>> received_;
  // Declared last so that it is destroyed first: its destructor asks for the stop and joins, while
  // the sockets, the lock and the callback it uses still exist.
  std::jthread thread_;
};

class ForwardingResolverTest : public ::testing::Test {
 protected:
  // A forwarder to the resolvers listed, one second per exchange.
  ForwardingResolver forwarderTo(const std::string& nameservers,
                                 std::vector<VantrelExtras::IPAddress> skip = {}) {
    // Each call writes the file anew, so the list given replaces that of an earlier call in the
    // same test.
    testsupport::writeFile(directory_ / "resolv.conf", nameservers);
    return ForwardingResolver(std::make_shared<HostResolvers>(directory_ / "resolv.conf"), std::move(skip),
                              1s, port_);
  }

  const int port_ = testsupport::freeLocalPort();

 private:
  testsupport::TemporaryDirectory directory_;
};

TEST_F(ForwardingResolverTest, RelaysTheUpstreamsReplyUnderTheAskersId) {
  const struct {
    const char* what;
    std::uint8_t returnCode;
    std::size_t records;
  } cases[] = {{"an answer", 0, 2}, {"no such name", 3, 0}, {"a server failure", 2, 0}, {"refused", 5, 0}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // Declared before the upstream, whose thread writes to it: the upstream is destroyed, and its
    // thread joined, first.
    Bytes sent;
    FakeUpstream upstream(
        "127.0.0.1", port_,
        [&](const Bytes& query, Transport) {
          sent = replyTo(query, each.returnCode, each.records);
          return std::vector<Bytes>{sent};
        },
        false);
    // Mixed case and an EDNS record, so that a forwarder which rewrote the name or dropped the
    // record would fail the comparison below.
    const auto query = queryFor(0x4242, "Name.Example", txtType, 1232);
    const auto reply = forwarderTo("nameserver 127.0.0.1\n").forward(query, Transport::datagram);

    const auto received = upstream.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Bytes(received[0].first.begin() + 2, received[0].first.end()),
              Bytes(query.begin() + 2, query.end()))
        << "the query goes on unchanged but for its id";
    ASSERT_EQ(reply.size(), sent.size());
    EXPECT_EQ(apiserver::idOf(reply), 0x4242);
    EXPECT_EQ(Bytes(reply.begin() + 2, reply.end()), Bytes(sent.begin() + 2, sent.end()));
  }
}

TEST_F(ForwardingResolverTest, PassesOverRepliesThatAreMalformedOrForeign) {
  // The offsets fit a reply for "name.example" with one record: the question takes bytes 12 to 29
  // and the record 30 to 62. Byte 13 is the name's first letter and 27 the type's low byte. Size
  // minus 32 is 31, the low half of the owner's pointer; 0xF0 points it to 240, past the 63 bytes
  // there are.
  const struct {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"another id", [](Bytes& reply) { reply[1] ^= 0xFF; }},
      {"a query, not a reply", [](Bytes& reply) { reply[2] &= 0x7F; }},
      {"another kind of query", [](Bytes& reply) { reply[2] |= 0x10; }},
      {"another name", [](Bytes& reply) { reply[13] = 'x'; }},
      {"another type", [](Bytes& reply) { reply[12 + 15] = 1; }},
      {"two questions", [](Bytes& reply) { reply[5] = 2; }},
      {"shorter than a header", [](Bytes& reply) { reply.resize(11); }},
      {"a record cut short", [](Bytes& reply) { reply.resize(reply.size() - 3); }},
      {"more records than it holds", [](Bytes& reply) { reply[7] += 1; }},
      {"a name pointing forward", [](Bytes& reply) { reply[reply.size() - 32] = 0xF0; }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    FakeUpstream upstream(
        "127.0.0.1", port_,
        [&](const Bytes& query, Transport) {
          auto reply = replyTo(query, 0, 1);
          each.spoil(reply);
          return std::vector<Bytes>{reply};
        },
        false);
    // A well-formed reply from the second resolver is taken.
    FakeUpstream second(
        "127.0.0.2", port_,
        [](const Bytes& query, Transport) { return std::vector<Bytes>{replyTo(query, 0, 3)}; }, false);
    const auto forwarder = forwarderTo("nameserver 127.0.0.1\nnameserver 127.0.0.2\n");
    const auto reply = forwarder.forward(queryFor(7, "name.example", txtType), Transport::datagram);
    // Byte 7 is the answer count's low byte. The second resolver sends three records while a
    // spoiled reply declares one or two, so the count tells whose reply was taken.
    EXPECT_EQ(reply[7], 3) << "not the second resolver's reply";
    EXPECT_EQ(upstream.received().size(), 1u);

    // With no other resolver, the asker hears of the failure.
    EXPECT_THROW(forwarderTo("nameserver 127.0.0.1\n")
                     .forward(queryFor(8, "name.example", txtType), Transport::datagram),
                 std::runtime_error);
  }
}

TEST_F(ForwardingResolverTest, ASilentResolverIsPassedOverAfterItsTime) {
  FakeUpstream silent(
      "127.0.0.1", port_, [](const Bytes&, Transport) { return std::vector<Bytes>{}; }, false);
  FakeUpstream answering(
      "127.0.0.2", port_,
      [](const Bytes& query, Transport) { return std::vector<Bytes>{replyTo(query, 0, 1)}; }, false);
  const auto reply = forwarderTo("nameserver 127.0.0.1\nnameserver 127.0.0.2\n")
                         .forward(queryFor(9, "name.example", txtType), Transport::datagram);
  EXPECT_EQ(reply[7], 1);
  EXPECT_EQ(silent.received().size(), 1u);
  EXPECT_THROW(forwarderTo("nameserver 127.0.0.1\n")
                   .forward(queryFor(10, "name.example", txtType), Transport::datagram),
               std::runtime_error);
  // The gateway itself is never asked.
  EXPECT_THROW(forwarderTo("nameserver 127.0.0.2\n", {VantrelExtras::IPAddress("127.0.0.2")})
                   .forward(queryFor(11, "name.example", txtType), Transport::datagram),
               std::runtime_error);
  // Still the one query from the first exchange: an address on the skip list got none, though it
  // was the only one listed.
  EXPECT_EQ(answering.received().size(), 1u);
}

TEST_F(ForwardingResolverTest, FitsTheReplyToWhatTheAskerCanReceive) {
  // 40 records: about 1.3 kB, more than a UDP asker takes without EDNS.
  constexpr std::size_t records = 40;
  // `whole` expects all 40 records; otherwise the asker gets the header and question with TC set.
  // `tcpQueries` counts what reaches the upstream over TCP, so it is 0 where nothing listens
  // there.
  const struct {
    const char* what;
    bool truncatesOverUDP;
    bool answersOverTCP;
    std::optional<std::uint16_t> udpSize;
    Transport transport;
    bool whole;
    std::size_t tcpQueries;
  } cases[] = {
      {"a long UDP reply, an asker without EDNS", false, false, std::nullopt, Transport::datagram, false, 0},
      {"a long UDP reply, an asker with room", false, false, 4096, Transport::datagram, true, 0},
      {"a long UDP reply, a TCP asker", false, false, std::nullopt, Transport::stream, true, 0},
      {"truncated, then whole over TCP, an asker with room", true, true, 4096, Transport::datagram, true, 1},
      {"truncated, then whole over TCP, a TCP asker", true, true, std::nullopt, Transport::stream, true, 1},
      {"truncated, then whole over TCP, an asker without room", true, true, std::nullopt, Transport::datagram,
       false, 1},
      {"truncated, and no TCP", true, false, 4096, Transport::datagram, false, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    FakeUpstream upstream(
        "127.0.0.1", port_,
        [&](const Bytes& query, Transport transport) {
          // The truncated reply has no records, so a whole result in these cases can only have
          // come over TCP.
          if (transport == Transport::datagram && each.truncatesOverUDP)
            return std::vector<Bytes>{truncated(replyTo(query, 0, 0))};
          return std::vector<Bytes>{replyTo(query, 0, records)};
        },
        each.answersOverTCP);
    const auto query = queryFor(12, "big.example", txtType, each.udpSize);
    const auto reply = forwarderTo("nameserver 127.0.0.1\n").forward(query, each.transport);

    const auto parsed = apiserver::readQuery(query);
    const auto received = upstream.received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const auto& entry) { return entry.second == Transport::stream; }),
              std::ptrdiff_t(each.tcpQueries));
    EXPECT_EQ(apiserver::idOf(reply), 12);
    EXPECT_NO_THROW(apiserver::checkReply(reply, 12, query, parsed));
    if (each.whole) {
      EXPECT_EQ(reply[7], records);
      EXPECT_FALSE(apiserver::isTruncated(reply));
    } else {
      // 29 bytes for "big.example" (12 + 13 + 4), even when the query carried an EDNS record after
      // its question.
      EXPECT_EQ(reply.size(), parsed.questionEnd) << "the header and question alone";
      EXPECT_TRUE(apiserver::isTruncated(reply));
    }
  }
}

TEST(WireQueryTest, ReadsOneStandardQuestionAndTheAskersRoom) {
  // Type 65280 is 0xFF00, which fails if only the low byte is read; the capitals show that labels
  // are lowered.
  const auto plain = apiserver::readQuery(queryFor(0x1234, "Web.Example", 65280));
  EXPECT_EQ(plain.id, 0x1234);
  EXPECT_EQ(plain.labels, (std::vector<std::string>{"web", "example"}));
  EXPECT_EQ(plain.type, 65280);
  EXPECT_EQ(plain.recordClass, 1);
  // Header, then the name as 1 + 3 + 1 + 7 + 1 bytes, then type and class.
  EXPECT_EQ(plain.questionEnd, 12u + 13u + 4u);
  EXPECT_EQ(plain.udpLimit, 512u);
  EXPECT_EQ(apiserver::readQuery(queryFor(1, "a", 1, 4096)).udpLimit, 4096u);
  EXPECT_EQ(apiserver::readQuery(queryFor(1, "a", 1, 100)).udpLimit, 512u) << "never less than 512";

  // 30 bytes without EDNS. Cut to 16, its first label claims four letters and has three; cut by 3,
  // one byte of the type is left.
  const auto good = queryFor(1, "name.example", 1);
  const struct {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } refused[] = {
      {"shorter than a header", [](Bytes& query) { query.resize(11); }},
      {"a reply", [](Bytes& query) { query[2] |= 0x80; }},
      {"another kind of query", [](Bytes& query) { query[2] |= 0x10; }},
      {"no question", [](Bytes& query) { query[5] = 0; }},
      {"two questions", [](Bytes& query) { query[5] = 2; }},
      {"a name cut short", [](Bytes& query) { query.resize(16); }},
      {"no type and class", [](Bytes& query) { query.resize(query.size() - 3); }},
      {"a compressed name", [](Bytes& query) { query[12] = 0xC0; }},
  };
  for (const auto& each : refused) {
    // A fresh copy for each case, so that one case's damage does not hide the next one's.
    auto query = good;
    each.spoil(query);
    EXPECT_THROW(apiserver::readQuery(query), DNSServer::DNSBindError) << each.what;
  }
}

}  // namespace forwardingresolvertests
