// A server with a forwarder: what the handler chain leaves, and questions the
// message model does not know, go to the forwarder, and its bytes come back
// to the asker unchanged, over UDP and over TCP.
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <map>
#include <mutex>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSTestSupport.h"
#include "RecordingLogSink.h"
#include "RegistryFixture.h"

namespace forwardertests {

using namespace DNSServer;
using dnstest::Bytes;
using dnstest::DatagramClient;
using dnstest::hexBytes;
using dnstest::queryBytes;
using dnstest::ServerThread;
using dnstest::StreamClient;
using VantrelExtras::IPv4Address;

// A TXT reply as an upstream would send it; the forwarder gives it the
// query's id. Names that say so make it fail instead.
class CannedForwarder final : public WireForwarder {
 public:
  // The same bytes answer every question, also one for AAAA, so a match at the asker shows that
  // the server relays them without fitting them to the question.
  static Bytes reply() {
    return hexBytes(
        "0000 8180 0001 0001 0000 0000 05 6f74686572 04 74657374 00 0010 0001"
        "c00c 0010 0001 0000003c 0006 05 68656c6c6f");
  }
  std::vector<std::uint8_t> forward(std::span<const std::uint8_t> query, Transport transport) const override {
    // Probes reach the forwarder too, since the table lacks their name. How many are sent depends
    // on timing, so recording them would upset the call counts of the test.
    if ((query[0] << 8 | query[1]) != dnstest::probeId) {
      // The UDP and the TCP server thread share this object while the test thread reads the calls.
      std::lock_guard lock(mutex_);
      calls_.emplace_back(Bytes(query.begin(), query.end()), transport);
    }
    const std::string text(query.begin(), query.end());
    // In wire form a label follows its length byte, so this finds "fail" only as a label of four
    // characters. The literal is split because a hex escape takes in all hex digits after it: in
    // one piece, the "fa" would become part of the escape.
    if (text.find("\x04"
                  "fail") != std::string::npos)
      throw std::runtime_error("no upstream");
    // Split for the same reason, as "bad" consists of hex digits. This error type is expected to
    // give formatError, where the runtime_error above gives serverFailure.
    if (text.find("\x08"
                  "badquery") != std::string::npos)
      throw DNSBindError::unmarshalFailure("Message", "flags");
    auto bytes = reply();
    bytes[0] = query[0];
    bytes[1] = query[1];
    return bytes;
  }
  // Returns a copy made under the lock, so the caller can examine it while the servers go on
  // recording.
  std::vector<std::pair<Bytes, Transport>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<Bytes, Transport>> calls_;
};

TEST(Forwarding, PassesWhatTheChainLeavesAndRelaysTheBytes) {
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  DNSServer::DNSServer server(
      std::make_shared<StandardQueryValidator>(std::make_shared<HostTableResolver>(
          std::map<std::string, IPv4Address>{{"web.test", IPv4Address("10.0.0.5")}}, 300)),
      std::make_shared<spdlog::logger>("dns", sink));
  const auto forwarder = std::make_shared<CannedForwarder>();
  // Must be set before the threads start: both lambdas capture the server by value, and a copy
  // made earlier would have no forwarder.
  server.forwarder = forwarder;
  const int port = testsupport::freeLocalPort();
  // UDP and TCP have separate port spaces, so both servers can use the same number.
  ServerThread udp([server, port](std::stop_token stop) { server.run("127.0.0.1", port, stop); });
  ServerThread tcp([server, port](std::stop_token stop) { server.runTCP("127.0.0.1", port, stop); });
  const auto datagrams = DatagramClient::udp(port);
  datagrams.waitUntilServing();
  StreamClient stream(port);

  Bytes type54 = queryBytes(6, "other.test");
  // The query ends with the question's two type bytes and two class bytes, 00 01 00 01. The third
  // byte from the end is the low byte of the type, the last one the low byte of the class.
  type54[type54.size() - 3] = 54;
  Bytes class2 = queryBytes(7, "other.test");
  class2[class2.size() - 1] = 2;
  Bytes opcode3 = queryBytes(8, "other.test");
  // The operation code sits in bits 3 to 6 of the third header byte, and 3 << 3 is 0x18. With RD
  // in bit 0, the byte goes from 01 to 19.
  opcode3[2] |= 0x18;
  Message two;
  two.id = 9;
  two.questions = {Question{"other.test", ResourceRecordType::host, ResourceRecordClass::internet},
                   Question{"web.test", ResourceRecordType::host, ResourceRecordClass::internet}};
  const Bytes twoQuestions = two.serialize();
  const auto forwarded = CannedForwarder::reply();
  // The cases have different ids, so a reply left over from another case fails the id check below.
  const struct {
    const char* what;
    Bytes query;
    bool reachesForwarder;
    std::optional<ReturnCode> code;  // none: the forwarder's bytes
  } cases[] = {
      {"a name of the table", queryBytes(1, "web.test"), false, ReturnCode::noError},
      {"a name the table does not hold", queryBytes(2, "other.test"), true, std::nullopt},
      {"an AAAA question the table leaves", queryBytes(3, "other.test", ResourceRecordType::host6), true,
       std::nullopt},
      {"a type the model does not know", type54, true, std::nullopt},
      {"a class the model does not know", class2, true, std::nullopt},
      {"an opcode the model does not know", opcode3, false, ReturnCode::notImplemented},
      {"two questions", twoQuestions, false, ReturnCode::nonExistentDomain},
      {"a forwarder that fails", queryBytes(10, "fail.test"), true, ReturnCode::serverFailure},
      {"a query the forwarder cannot read", queryBytes(11, "badquery.test"), true, ReturnCode::formatError},
  };
  // All stream cases share one connection, so a server that closed it after a failed query would
  // break the next case.
  for (const auto transport : {Transport::datagram, Transport::stream}) {
    for (const auto& each : cases) {
      SCOPED_TRACE(std::string(each.what) + (transport == Transport::stream ? " over TCP" : " over UDP"));
      // The recorded calls pile up over all cases and both transports, so only the growth within a
      // case counts.
      const auto before = forwarder->calls().size();
      std::optional<Bytes> reply;
      if (transport == Transport::datagram) {
        datagrams.send(each.query);
        reply = datagrams.receive();
      } else {
        stream.send(each.query);
        reply = stream.receive();
      }
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)[0] << 8 | (*reply)[1], each.query[0] << 8 | each.query[1]);
      if (each.code) {
        EXPECT_EQ(Message::deserialize(*reply).returnCode, *each.code);
      } else {
        // The first two bytes are left out because the forwarder replaced them with the query's
        // id.
        EXPECT_EQ(Bytes(reply->begin() + 2, reply->end()), Bytes(forwarded.begin() + 2, forwarded.end()));
      }
      const auto calls = forwarder->calls();
      // The exact count shows that a forwarded query is passed on once and the others not at all.
      // It also guarantees an element for back() below.
      ASSERT_EQ(calls.size(), before + (each.reachesForwarder ? 1 : 0));
      if (each.reachesForwarder) {
        EXPECT_EQ(calls.back().first, each.query) << "the query as received";
        EXPECT_EQ(calls.back().second, transport);
      }
    }
  }
  // The failure is logged on a server thread, so the test waits for the line instead of expecting
  // it to be there already.
  sink->waitFor("error processing DNS message: no upstream");
}

}  // namespace forwardertests
