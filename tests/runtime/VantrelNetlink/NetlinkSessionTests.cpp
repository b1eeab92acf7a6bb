// The session against a scripted socket: what it sends, and how it reads
// good, negative and malformed replies.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "Thrown.h"
#include "VantrelNetlink/NetlinkSession.h"

using namespace VantrelNetlink;
using VantrelExtras::BindError;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;
using VantrelExtras::MACAddress;

namespace {

// Records every request and answers each recv with the next scripted datagram.
class ScriptedSocket : public NetlinkSocket {
 public:
  std::vector<Bytes> sent;
  std::deque<Bytes> replies;
  std::ptrdiff_t shortBy = 0;                   // report this many bytes fewer as sent
  std::optional<std::ptrdiff_t> receivedCount;  // report this count instead of the datagram's size

  std::uint32_t pid() const override { return 4242; }
  std::ptrdiff_t send(const void* buf, std::size_t len, std::int32_t) override {
    auto bytes = static_cast<const std::uint8_t*>(buf);
    sent.emplace_back(bytes, bytes + len);
    return std::ptrdiff_t(len) - shortBy;
  }
  std::ptrdiff_t recv(void* buf, std::size_t len, std::int32_t) override {
    if (replies.empty())
      throw NetlinkSocketError::recvFailure(-11);  // a reader that asks for more than scripted
    Bytes reply = std::move(replies.front());
    replies.pop_front();
    std::copy_n(reply.begin(), std::min(reply.size(), len), static_cast<std::uint8_t*>(buf));
    return receivedCount.value_or(std::ptrdiff_t(reply.size()));
  }
};

template <class T>
void put(Bytes& bytes, T value) {
  auto at = bytes.size();
  bytes.resize(at + sizeof(T));
  VantrelExtras::copyIn(bytes, value, std::ptrdiff_t(at));
}

Bytes attr(std::uint16_t type, const Bytes& data) {
  Bytes out;
  put<std::uint16_t>(out, std::uint16_t(4 + data.size()));
  put<std::uint16_t>(out, type);
  out.insert(out.end(), data.begin(), data.end());
  out.resize((out.size() + 3) & ~std::size_t(3), 0);
  return out;
}

// One netlink message: header (len computed unless given), then the payload.
Bytes message(std::uint16_t type, std::uint16_t flags, const Bytes& payload,
              std::optional<std::uint32_t> len = {}) {
  Bytes out;
  put<std::uint32_t>(out, len.value_or(std::uint32_t(16 + payload.size())));
  put<std::uint16_t>(out, type);
  put<std::uint16_t>(out, flags);
  put<std::uint32_t>(out, 1);
  put<std::uint32_t>(out, 4242);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes link(std::int32_t index, const std::string& name, std::uint16_t flags = 0) {
  Bytes body;
  InterfaceInfo info{17, 0, 1, index, 0x1043, 0};
  body.resize(16);
  info.appendBuffer(body, 0);
  Bytes nameBytes(name.begin(), name.end());
  nameBytes.push_back(0);
  auto nameAttr = attr(3, nameBytes);
  body.insert(body.end(), nameAttr.begin(), nameAttr.end());
  return message(16, flags, body);
}

Bytes ack(std::int32_t code) {
  Bytes payload;
  put<std::int32_t>(payload, code);
  payload.resize(payload.size() + 16, 0);  // the echoed request header
  return message(2, 0, payload);
}

Bytes done(std::int32_t code = 0) {
  Bytes payload;
  put<std::int32_t>(payload, code);
  return message(3, 2, payload);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

template <class T>
T read(const Bytes& bytes, std::size_t offset) {
  auto value = VantrelExtras::copyOut<T>(bytes, std::ptrdiff_t(offset));
  EXPECT_TRUE(value) << "offset " << offset;
  return value ? value->second : T{};
}

struct SessionFixture : testing::Test {
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  NetlinkSession session{socket};
};

using NetlinkSessionTest = SessionFixture;

TEST_F(NetlinkSessionTest, LinkSetUpSendsLookupThenRequest) {
  socket->replies = {link(7, "eth0"), ack(0)};
  session.linkSet("eth0", true);
  ASSERT_EQ(socket->sent.size(), 2u);

  const Bytes& lookup = socket->sent[0];
  ASSERT_EQ(lookup.size(), 52u);  // 40 + a name attribute of 12 ("eth0" and zeros to 8 bytes)
  EXPECT_EQ(read<std::uint16_t>(lookup, 4), 18);
  EXPECT_EQ(read<std::uint16_t>(lookup, 6), 0x1);
  EXPECT_EQ(read<std::uint32_t>(lookup, 12), 4242u);
  EXPECT_EQ(read<std::uint8_t>(lookup, 16), 17);
  EXPECT_EQ(read<std::uint32_t>(lookup, 24), 1u);
  EXPECT_EQ(read<std::uint32_t>(lookup, 28), 0xFFFFFFFFu);
  EXPECT_EQ(read<std::uint16_t>(lookup, 32), 8);  // extended-information filter
  EXPECT_EQ(read<std::uint16_t>(lookup, 34), 29);
  EXPECT_EQ(read<std::uint32_t>(lookup, 36), 9u);  // no statistics
  EXPECT_EQ(read<std::uint16_t>(lookup, 40), 12);  // the name, padded inside its length
  EXPECT_EQ(read<std::uint16_t>(lookup, 42), 3);
  EXPECT_EQ(std::string(lookup.begin() + 44, lookup.end()), std::string("eth0\0\0\0\0", 8));

  const Bytes& set = socket->sent[1];
  ASSERT_EQ(set.size(), 32u);
  EXPECT_EQ(read<std::uint32_t>(set, 0), 32u);
  EXPECT_EQ(read<std::uint16_t>(set, 4), 16);
  EXPECT_EQ(read<std::uint16_t>(set, 6), 5);
  EXPECT_EQ(read<std::uint8_t>(set, 16), 17);
  EXPECT_EQ(read<std::int32_t>(set, 20), 7);
  EXPECT_EQ(read<std::uint32_t>(set, 24), 1u);
  EXPECT_EQ(read<std::uint32_t>(set, 28), 0xFFFFFFFFu);
}

TEST_F(NetlinkSessionTest, LinkSetWithMTUAndDown) {
  socket->replies = {link(7, "eth0"), ack(0)};
  session.linkSet("eth0", false, 1280);
  const Bytes& set = socket->sent.at(1);
  ASSERT_EQ(set.size(), 40u);
  EXPECT_EQ(read<std::uint32_t>(set, 24), 0u);
  EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(set).subspan(32)), "0800040000050000");
}

TEST_F(NetlinkSessionTest, LinkSetAttributesSendsOnlyWhatIsGiven) {
  session.linkSetAttributes("eth0");
  EXPECT_TRUE(socket->sent.empty());

  socket->replies = {link(7, "eth0"), link(3, "br0"), ack(0)};
  session.linkSetAttributes("eth0", MACAddress("52:54:00:12:34:56"), "br0");
  ASSERT_EQ(socket->sent.size(), 3u);
  const Bytes& set = socket->sent[2];
  ASSERT_EQ(set.size(), 52u);
  EXPECT_EQ(read<std::int32_t>(set, 20), 7);
  EXPECT_EQ(read<std::uint32_t>(set, 24), 0u);
  EXPECT_EQ(read<std::uint32_t>(set, 28), 0u);
  EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(set).subspan(32)),
            "0a000100525400123456000008000a0003000000");
}

TEST_F(NetlinkSessionTest, BridgeRequestLayout) {
  socket->replies = {ack(0)};
  session.linkAddBridge("br0");
  ASSERT_EQ(socket->sent.size(), 1u);
  const Bytes& add = socket->sent[0];
  ASSERT_EQ(add.size(), 56u);
  EXPECT_EQ(read<std::uint16_t>(add, 6), 0x605);
  EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(add).subspan(16, 16)), std::string(32, '0'));
  EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(add).subspan(32)),
            "0800030062723000"  // len 8: "br0" and a zero byte
            "10001200"
            "0b000100"
            "6272696467650000");  // len 16 holding kind, len 11 "bridge\0", 1 pad
}

TEST_F(NetlinkSessionTest, AddressRequests) {
  socket->replies = {link(5, "eth0"), ack(0)};
  session.addressAdd("eth0", CIDRv4("192.168.64.2/24"));
  const Bytes& add = socket->sent.at(1);
  ASSERT_EQ(add.size(), 40u);
  EXPECT_EQ(read<std::uint16_t>(add, 4), 20);
  EXPECT_EQ(read<std::uint16_t>(add, 6), 0x605);
  EXPECT_EQ(read<std::uint32_t>(add, 8), 0u);  // address requests carry sequence 0
  EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(add).subspan(16)),
            "0218000005000000"
            "08000200c0a84002"
            "08000100c0a84002");

  socket->replies = {link(5, "eth0"), ack(0)};
  session.addressAdd("eth0", CIDRv6("fd00::2/64"));
  const Bytes& add6 = socket->sent.at(3);
  ASSERT_EQ(add6.size(), 44u);
  EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(add6).subspan(16)),
            "0a40820005000000"
            "14000100fd000000000000000000000000000002");
}

TEST_F(NetlinkSessionTest, RequestTypesFlagsAndLengths) {
  struct Row {
    std::string what;
    std::function<void(NetlinkSession&)> operation;
    std::uint16_t type, flags;
    std::size_t length;
    std::string tail;  // hex of the bytes after the header, when checked
  };
  const std::vector<Row> rows = {
      {"link delete", [](auto& s) { s.linkDel("eth0"); }, 17, 0x5, 32,
       "0000000005000000"
       "0000000000000000"},
      {"IPv4 route", [](auto& s) { s.routeAdd("eth0", CIDRv4("10.0.0.0/24")); }, 24, 0x605, 44,
       "021800"
       "00fe02fd0100000000"
       "080001000a000000"
       "0800040005000000"},
      {"IPv4 route with source",
       [](auto& s) { s.routeAdd("eth0", CIDRv4("10.0.0.0/24"), IPv4Address("10.0.0.2")); }, 24, 0x605, 52,
       "02180000fe02fd0100000000"
       "080001000a000000"
       "080007000a000002"
       "0800040005000000"},
      {"IPv4 default via gateway", [](auto& s) { s.routeAddDefault("eth0", IPv4Address("10.0.0.1")); }, 24,
       0x605, 44,
       "02000000fe03000100000000"
       "080005000a000001"
       "0800040005000000"},
      {"IPv4 default on link", [](auto& s) { s.routeAddDefault("eth0", std::nullopt); }, 24, 0x605, 36,
       "02000000fe03fd0100000000"
       "0800040005000000"},
      {"IPv6 route", [](auto& s) { s.routeAdd("eth0", CIDRv6("fd00::/64")); }, 24, 0x605, 56, ""},
      {"IPv6 route with source",
       [](auto& s) { s.routeAdd("eth0", CIDRv6("fd00::/64"), IPv6Address("fd00::2")); }, 24, 0x605, 76, ""},
      {"IPv6 default", [](auto& s) { s.routeAddDefault("eth0", IPv6Address("fd00::1")); }, 24, 0x605, 56,
       "0a000000fe03000100000000"
       "14000500fd000000000000000000000000000001"
       "0800040005000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    socket->sent.clear();
    socket->replies = {link(5, "eth0"), ack(0)};
    r.operation(session);
    ASSERT_EQ(socket->sent.size(), 2u);
    const Bytes& request = socket->sent[1];
    EXPECT_EQ(request.size(), r.length);
    EXPECT_EQ(read<std::uint32_t>(request, 0), r.length);
    EXPECT_EQ(read<std::uint16_t>(request, 4), r.type);
    EXPECT_EQ(read<std::uint16_t>(request, 6), r.flags);
    if (!r.tail.empty()) {
      EXPECT_EQ(VantrelExtras::hexEncodedString(std::span(request).subspan(16)), r.tail);
    }
  }
  socket->sent.clear();
  socket->replies = {link(5, "eth0"), ack(0)};
  session.routeAdd("eth0", CIDRv6("fd00::/64"));
  EXPECT_EQ(read<std::uint8_t>(socket->sent.at(1), 16 + 5), 4);  // IPv6 routes are static
}

TEST_F(NetlinkSessionTest, ReplyErrors) {
  struct Row {
    std::string what;
    std::vector<Bytes> replies;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"two links found",
       {concat({link(1, "a"), link(2, "a")})},
       "unexpected result set size, count = 2, expected = 1"},
      {"no link found", {ack(0)}, "unexpected result set size, count = 0, expected = 1"},
      {"negative acknowledgement", {link(1, "eth0"), ack(-1)}, "netlink response indicates error, rc = -1"},
      {"lookup refused", {ack(-19)}, "netlink response indicates error, rc = -19"},
      {"message longer than the datagram",
       {Bytes(message(99, 0, Bytes(20), 40))},
       "unexpected buffer state, offset = 40, size = 36"},
      {"counted message where none is expected",
       {link(1, "eth0"), concat({link(1, "eth0"), ack(0)})},
       "unexpected result set size, count = 1, expected = 0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    socket->replies.assign(r.replies.begin(), r.replies.end());
    EXPECT_EQ(testsupport::messageThrownBy([&] { session.linkSet("eth0", true); }), r.error);
  }
}

TEST_F(NetlinkSessionTest, MultiPartDumpSpansDatagrams) {
  socket->replies = {concat({link(1, "lo", 2), link(2, "eth0", 2)}), link(3, "eth1", 2),
                     concat({link(4, "br0", 2), done(0)})};
  auto links = session.linkGet();
  ASSERT_EQ(links.size(), 4u);
  for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i].interfaceIndex(), std::int32_t(i + 1));
  EXPECT_EQ(links[1].attrDatas().at(0).data, (Bytes{'e', 't', 'h', '0', 0}));
  EXPECT_EQ(links[1].interfaceFlags(), 0x1043u);
  EXPECT_EQ(links[1].interfaceType(), 1);
  ASSERT_EQ(socket->sent.size(), 1u);
  EXPECT_EQ(socket->sent[0].size(), 40u);
  EXPECT_EQ(read<std::uint16_t>(socket->sent[0], 6), 0x301);
  EXPECT_TRUE(socket->replies.empty());

  socket->replies = {link(1, "lo", 2), done(-5)};
  EXPECT_EQ(testsupport::messageThrownBy([&] { session.linkGet(); }),
            "netlink response indicates error, rc = -5");
  socket->replies = {Bytes()};
  EXPECT_TRUE(session.linkGet().empty());  // an empty first datagram is an empty reply
}

// Replies that are too short, claim wrong lengths or cut attributes short
// must end in an error: never a loop, never a read outside the buffer.
TEST_F(NetlinkSessionTest, MalformedRepliesEndInErrors) {
  Bytes linkBody(16);
  InterfaceInfo{17, 0, 1, 1, 0, 0}.appendBuffer(linkBody, 0);
  auto withAttributes = [&](const Bytes& attributes, std::optional<std::uint32_t> len = {}) {
    return message(16, 0, concat({linkBody, attributes}), len);
  };
  Bytes zeroLengthAttr{0, 0, 3, 0, 'x', 0, 0, 0};
  Bytes hugeAttr{0xFC, 0xFF, 3, 0};  // len 65532 from inside a short message
  struct Row {
    std::string what;
    std::vector<Bytes> replies;
    std::optional<std::ptrdiff_t> receivedCount = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"datagram shorter than a header", {Bytes{8, 0, 0, 0, 2, 0, 0, 0}}},
      {"message length zero", {message(99, 0, {}, 0)}},
      {"message length below a header", {message(99, 0, {}, 8)}},
      {"message length past the receive buffer", {message(99, 0, {}, 70000)}},
      {"message length one short of its content", {concat({message(99, 0, Bytes(4), 19), Bytes(1)})}},
      {"attribute of length zero", {withAttributes(zeroLengthAttr)}},
      {"attribute past the buffer", {withAttributes(hugeAttr)}},
      {"attribute past its message", {concat({withAttributes(attr(3, Bytes(8)), 36), ack(0)})}},
      {"link message too short for its body", {message(16, 0, Bytes(4))}},
      {"error message without its code", {message(2, 0, {})}},
      {"done message without its code", {message(3, 2, {})}},
      {"multi-part reply that never ends", {link(1, "eth0", 2)}},
      {"negative receive count", {Bytes(16)}, -1},
      {"receive count beyond the buffer", {Bytes(16)}, 70000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    socket->replies.assign(r.replies.begin(), r.replies.end());
    socket->receivedCount = r.receivedCount;
    EXPECT_NE(testsupport::messageThrownBy([&] { session.linkGet(); }), "");
  }
}

TEST_F(NetlinkSessionTest, InterfaceNameTooLongFailsBeforeSending) {
  EXPECT_EQ(testsupport::messageThrownBy([&] { session.linkGet(std::string(70000, 'x')); }),
            "failed to marshal RTAttribute.IFLA_IFNAME");
  EXPECT_EQ(testsupport::messageThrownBy([&] { session.linkAddBridge(std::string(70000, 'x')); }),
            "failed to marshal RTAttribute.IFLA_IFNAME");
  EXPECT_TRUE(socket->sent.empty());
}

TEST(NetlinkSessionLogTest, ShortSendWarningAndTraceLines) {
  auto socket = std::make_shared<ScriptedSocket>();
  std::ostringstream out;
  auto log = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  log->set_pattern("%v");
  log->set_level(spdlog::level::trace);
  NetlinkSession session(socket, log);
  socket->shortBy = 1;
  socket->replies = {ack(0)};
  session.linkAddBridge("br0");
  const auto text = out.str();
  EXPECT_NE(text.find("sent length 55 not equal to packet length 56\n"), std::string::npos) << text;
  for (std::string line : {"SEND-LENGTH: 56\n", "RECV-LENGTH: 36\n", "RECV-ERR-CODE: 0\n",
                           "RECV-HEADER-DUMP:  dump = ", "RECV-ERR-HEADER: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(NetlinkSession(socket).log()->name(), "com.veduv.vantrel.netlink");
}

TEST(NetlinkErrorTextsTest, SocketAndSessionErrors) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {NetlinkSocketError::socketFailure(-1).description(), "could not create netlink socket, rc = -1"},
      {NetlinkSocketError::bindFailure(-98).description(), "could not bind netlink socket, rc = -98"},
      {NetlinkSocketError::sendFailure(-9).description(), "could not send netlink packet, rc = -9"},
      {NetlinkSocketError::recvFailure(-11).description(), "could not receive netlink packet, rc = -11"},
      {NetlinkSocketError::notImplemented().description(), "socket function not implemented for platform"},
      {NetlinkSession::Error::unexpectedInfo(24).description(), "unexpected response information, type = 24"},
      {NetlinkSession::Error::unexpectedOffset(40, 36).description(),
       "unexpected buffer state, offset = 40, size = 36"},
      {NetlinkSession::Error::unexpectedResultSet(2, 1).description(),
       "unexpected result set size, count = 2, expected = 1"},
      {NetlinkSession::Error::invalidIpAddress().description(), "invalid IP address"},
      {NetlinkSession::Error::invalidPrefixLength().description(), "invalid prefix length"},
      {NetlinkSession::Error::unexpectedResidualPackets().description(),
       "unexpected residual response packets"},
  };
  for (const auto& [actual, expected] : rows) EXPECT_EQ(actual, expected);
}

}  // namespace
