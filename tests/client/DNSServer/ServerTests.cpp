// The server on real sockets: UDP on 127.0.0.1 and Unix-domain datagram
// sockets, with the replies and log lines each kind of datagram gets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/NxDomainResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSTestSupport.h"
#include "RecordingLogSink.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelExtras/CancellationError.h"

namespace {

using namespace DNSServer;
using dnstest::Bytes;
using dnstest::DatagramClient;
using dnstest::hexBytes;
using dnstest::queryBytes;
using dnstest::ServerThread;
using VantrelExtras::IPv4Address;

// The address is a parameter so that a test running two servers can tell from a reply which one
// sent it.
AnyDNSHandler standardChain(const std::string& webAddress = "10.0.0.5") {
  auto table = std::make_shared<HostTableResolver>(
      std::map<std::string, IPv4Address>{{"web.example.test", IPv4Address(webAddress)}}, 300);
  return std::make_shared<StandardQueryValidator>(std::make_shared<CompositeResolver>(
      std::vector<AnyDNSHandler>{table, std::make_shared<NxDomainResolver>(60)}));
}

struct Logged {
  // Declared before the logger because members are initialised in declaration order and the logger
  // is built from this sink.
  std::shared_ptr<testsupport::RecordingLogSink> sink = std::make_shared<testsupport::RecordingLogSink>();
  std::shared_ptr<spdlog::logger> logger;
  explicit Logged(spdlog::level::level_enum level) : logger(std::make_shared<spdlog::logger>("dns", sink)) {
    // Lines below this level do not reach the sink, so the level decides which lines a test has to
    // expect.
    logger->set_level(level);
  }
};

// The address of the single A record ending the reply.
std::string answeredAddress(const Bytes& reply) {
  // Avoids stepping back past the start of a reply that is too short; the empty result then fails
  // the caller's comparison.
  if (reply.size() < 4) return "";
  return IPv4Address(Bytes(reply.end() - 4, reply.end())).description();
}

std::uint16_t answerCount(const Bytes& reply) {
  // Bytes 6 and 7 of the header hold the answer count, high byte first. It is read from the raw
  // reply because the decoder leaves the answer list empty.
  return std::uint16_t((reply.at(6) << 8) | reply.at(7));
}

// Waits (up to 30 seconds) until at least `count` lines were logged.
std::vector<std::string> waitForLines(testsupport::RecordingLogSink& sink, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto lines = sink.lines();
  // Giving up is not an error here: the lines present at the deadline are returned, and the
  // caller's comparison then shows what is missing.
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lines = sink.lines();
  }
  return lines;
}

void waitForFile(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Binding creates the file, so from then on datagrams can queue at the socket even if the server
  // has not begun to read.
  while (!std::filesystem::exists(path)) {
    // Throwing, unlike the quiet return of waitForLines, keeps a test from going on without a
    // socket.
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no socket at " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A server on 127.0.0.1 at a reserved port, answering once this returns.
struct UdpServer {
  // Has to come before the thread and the client, whose initialisers read it. Members are
  // initialised in the order of declaration.
  int port = testsupport::freeLocalPort();
  ServerThread thread;
  DatagramClient client;
  // The thread's function gets its own copies of the server and port, so it does not refer back
  // into this object.
  explicit UdpServer(DNSServer::DNSServer server)
      : thread([server, port = port](std::stop_token stop) { server.run("127.0.0.1", port, stop); }),
        client(DatagramClient::udp(port)) {
    client.waitUntilServing();
  }
};

// A server on a socket in a fresh directory, with a bound client.
struct UnixServer {
  // Declared first, so it is destroyed after the client and the thread, and the socket's directory
  // outlives the run.
  testsupport::TemporaryDirectory directory;
  std::filesystem::path path = directory / "dns.sock";
  ServerThread thread;
  DatagramClient client;
  explicit UnixServer(DNSServer::DNSServer server)
      : thread([server, path = path](std::stop_token stop) { server.run(path, stop); }),
        client(DatagramClient::unixDomain(path, directory / "client.sock")) {
    // Waits for the file without sending anything, so the server's log is still empty when a test
    // starts. The tests that compare complete lists of lines rely on this.
    waitForFile(path);
  }
};

TEST(QueryHandling, AnswersEachKindOfQuery) {
  UdpServer served{DNSServer::DNSServer(standardChain())};
  const auto& client = served.client;

  client.send(queryBytes(1, "WEB.example.test"));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  auto decoded = Message::deserialize(*reply);
  EXPECT_EQ(decoded.id, 1);
  EXPECT_EQ(decoded.type, MessageType::response);
  EXPECT_EQ(decoded.returnCode, ReturnCode::noError);
  EXPECT_FALSE(decoded.recursionDesired || decoded.recursionAvailable || decoded.authoritativeAnswer);
  // The question comes back in lower case with a final dot, although it was sent as
  // "WEB.example.test".
  EXPECT_EQ(decoded.questions.at(0).name, "web.example.test.");
  EXPECT_EQ(answerCount(*reply), 1);
  EXPECT_EQ(answeredAddress(*reply), "10.0.0.5");

  struct Row {
    std::string label;
    Bytes query;
    ReturnCode code;
    // True where the query was decoded and processed. Where decoding fails, the reply carries the
    // id and a code but no question.
    bool echoesQuestion;
  };
  Bytes response = queryBytes(3, "web.example.test");
  // Byte 2 is the high half of the flags, and 0x80 in it marks the datagram as a response.
  response[2] |= 0x80;
  Bytes opcode3 = queryBytes(4, "web.example.test");
  // The opcode sits three bits up in this byte: 3 << 3 is 0x18, an opcode the decoder does not
  // support.
  opcode3[2] |= 0x18;
  Bytes notify = queryBytes(5, "web.example.test");
  // 4 << 3 is 0x20, the notify opcode. This one decodes, so its row ends in nonExistentDomain and
  // not in notImplemented.
  notify[2] |= 0x20;
  Bytes type54 = queryBytes(6, "web.example.test");
  // A query ends with two bytes of type and two of class, which puts the low byte of the type
  // third from the end.
  type54[type54.size() - 3] = 54;
  const std::vector<Row> rows = {
      {"AAAA of a known name", queryBytes(2, "web.example.test", ResourceRecordType::host6),
       ReturnCode::noError, true},
      {"unknown name", queryBytes(7, "nothing.example.test"), ReturnCode::nonExistentDomain, true},
      {"AAAA of an unknown name", queryBytes(8, "nothing.test", ResourceRecordType::host6),
       ReturnCode::nonExistentDomain, true},
      {"MX", queryBytes(9, "web.example.test", ResourceRecordType::mailExchange),
       ReturnCode::nonExistentDomain, true},
      {"QR set", response, ReturnCode::nonExistentDomain, true},
      {"notify", notify, ReturnCode::nonExistentDomain, true},
      {"opcode 3", opcode3, ReturnCode::notImplemented, false},
      {"type 54", type54, ReturnCode::notImplemented, false},
      {"empty", {}, ReturnCode::formatError, false},
      {"three bytes", hexBytes("123400"), ReturnCode::formatError, false},
      {"label ending in a dot", hexBytes("000a 0100 0001 0000 0000 0000 02 62 2e 00 0001 0001"),
       ReturnCode::formatError, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    client.send(row.query);
    reply = client.receive();
    ASSERT_TRUE(reply);
    decoded = Message::deserialize(*reply);
    // The id is taken from the first two bytes even when the rest does not decode: the three-byte
    // row expects 0x1234. With fewer than two bytes, as in the empty row, it is 0.
    const std::uint16_t expectedId =
        row.query.size() >= 2 ? std::uint16_t((row.query[0] << 8) | row.query[1]) : 0;
    EXPECT_EQ(decoded.id, expectedId);
    EXPECT_EQ(decoded.type, MessageType::response);
    // Replies carry the query opcode, also when the datagram asked for notify.
    EXPECT_EQ(decoded.operationCode, OperationCode::query);
    EXPECT_EQ(decoded.returnCode, row.code);
    EXPECT_FALSE(decoded.recursionDesired || decoded.recursionAvailable);
    EXPECT_EQ(decoded.questions.size(), row.echoesQuestion ? 1u : 0u);
    EXPECT_EQ(answerCount(*reply), 0);
  }
}

TEST(QueryHandling, DropsOversizedDatagramsAndKeepsServing) {
  Logged logged(spdlog::level::err);
  UdpServer served{DNSServer::DNSServer(standardChain(), logged.logger)};
  Bytes oversized = queryBytes(1, "web.example.test");
  // Pads the valid query with zero bytes, which the decoder would ignore after the question. Size
  // is thus the one reason to drop it: 513 is one byte over the limit, and 512 below is still
  // served.
  oversized.resize(513);
  Bytes largest = queryBytes(2, "web.example.test");
  largest.resize(512);
  served.client.send(oversized);
  served.client.send(largest);
  // Replies come in arrival order, so the first one answers the second datagram.
  auto reply = served.client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Message::deserialize(*reply).id, 2);
  EXPECT_EQ(answeredAddress(*reply), "10.0.0.5");
  // Comparing the complete list shows that the drop is logged once and that the datagram of 512
  // bytes adds no error line.
  EXPECT_EQ(logged.sink->lines(), std::vector<std::string>{"dropping oversized DNS packet: 513 bytes"});
}

// Fails or misbehaves on request, by the question's name.
class TroubleHandler final : public DNSHandler {
 public:
  std::optional<Message> answer(const Message& query) const override {
    // Requires at least one question. Names arrive decoded, in lower case with a final dot, hence
    // the spelling of the comparisons below.
    const auto& name = query.questions.at(0).name;
    if (name == "fail.test.") throw std::runtime_error("boom");
    // An unsupported value is answered with notImplemented, while the runtime_error above leads to
    // serverFailure.
    if (name == "unsupported.test.") throw DNSBindError::unsupportedValue("Question", "type");
    if (name == "unwritable.test.") {
      auto reply = replyFrame(query, ReturnCode::noError);
      // The empty label goes unnoticed here and stops the encoder later, so this failure happens
      // after the handler has returned.
      reply.questions[0].name = "a..b";
      return reply;
    }
    // The client does not get this code: the row for this name expects nonExistentDomain with the
    // question echoed.
    if (name == "refused.test.") return replyFrame(query, ReturnCode::refused);
    return replyFrame(query, ReturnCode::noError);
  }
};

TEST(QueryHandling, AnswersHandlerFailuresWithErrorReplies) {
  Logged logged(spdlog::level::debug);
  UnixServer served{DNSServer::DNSServer(std::make_shared<TroubleHandler>(), logged.logger)};
  // The first line logged for a datagram names the sender by the path its socket is bound to.
  const std::string client = "received packet from [UDS]" + (served.directory / "client.sock").string();

  struct Row {
    std::string name;
    ReturnCode code;
    bool echoesQuestion;
    std::vector<std::string> lines;
  };
  // The lines show how far each query got. A handler that throws leaves out "serializing
  // response", whereas the unwritable reply reaches that line and then fails. The failures still
  // end with a reply being sent, so the last three lines are the same in all rows.
  const std::vector<Row> rows = {
      {"fine.test",
       ReturnCode::noError,
       true,
       {client, "reading data", "deserializing message", "processing query: [fine.test. host internet]",
        "awaiting processing", "serializing response", "sending response", "processing done", "sent packet"}},
      {"refused.test",
       ReturnCode::nonExistentDomain,
       true,
       {client, "reading data", "deserializing message", "processing query: [refused.test. host internet]",
        "awaiting processing", "serializing response", "sending response", "processing done", "sent packet"}},
      {"fail.test",
       ReturnCode::serverFailure,
       false,
       {client, "reading data", "deserializing message", "processing query: [fail.test. host internet]",
        "awaiting processing", "error processing DNS message: boom", "sending response", "processing done",
        "sent packet"}},
      {"unsupported.test",
       ReturnCode::notImplemented,
       false,
       {client, "reading data", "deserializing message",
        "processing query: [unsupported.test. host internet]", "awaiting processing",
        "not implemented processing DNS message: unsupported value for Question.type", "sending response",
        "processing done", "sent packet"}},
      {"unwritable.test",
       ReturnCode::formatError,
       false,
       {client, "reading data", "deserializing message", "processing query: [unwritable.test. host internet]",
        "awaiting processing", "serializing response",
        "format error processing DNS message: invalid DNS name: empty label", "sending response",
        "processing done", "sent packet"}},
  };
  // The sink keeps lines from earlier rows, so this marks where the current row's lines begin.
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = served.client.exchange(queryBytes(0x4242, row.name));
    EXPECT_EQ(reply.id, 0x4242);
    EXPECT_EQ(reply.returnCode, row.code);
    EXPECT_EQ(reply.questions.size(), row.echoesQuestion ? 1u : 0u);
    // "sent packet" follows the write, so wait for it before reading the lines.
    const auto lines = waitForLines(*logged.sink, seen + row.lines.size());
    // Takes everything after the earlier rows, so an unexpected extra line fails the comparison
    // too.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(seen), lines.end()), row.lines);
    seen = lines.size();
  }

  // A datagram that does not decode.
  const auto reply = served.client.exchange(hexBytes("1234 1800 0000 0000 0000 0000"));
  // The id survives although the flags 0x1800, which carry opcode 3, stop the decoder.
  EXPECT_EQ(reply.id, 0x1234);
  EXPECT_EQ(reply.returnCode, ReturnCode::notImplemented);
  // Seven lines, because a datagram that fails to decode skips both "processing query" and
  // "awaiting processing".
  const auto lines = waitForLines(*logged.sink, seen + 7);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(seen), lines.end()),
            (std::vector<std::string>{
                client, "reading data", "deserializing message",
                "not implemented processing DNS message: unsupported value for Message.opcode",
                "sending response", "processing done", "sent packet"}));
}

TEST(QueryHandling, WritesOnlyErrorLinesAboveDebugAndNoPacketLinesForUdp) {
  Logged info(spdlog::level::info);
  UnixServer served{DNSServer::DNSServer(standardChain(), info.logger)};
  EXPECT_EQ(served.client.exchange(queryBytes(1, "web.example.test")).returnCode, ReturnCode::noError);
  // An empty datagram is still delivered and gets a reply; it does not end the run.
  EXPECT_EQ(served.client.exchange({}).returnCode, ReturnCode::formatError);
  info.sink->waitFor("format error processing DNS message: failed to unmarshal Message.id");
  // The successful query before it left no line at this level, so the format error stands alone.
  EXPECT_EQ(info.sink->lines(),
            std::vector<std::string>{"format error processing DNS message: failed to unmarshal Message.id"});

  Logged debug(spdlog::level::debug);
  UdpServer udp(DNSServer::DNSServer(standardChain(), debug.logger));
  EXPECT_EQ(udp.client.exchange(queryBytes(1, "web.example.test")).returnCode, ReturnCode::noError);
  // Waiting for this line makes sure that the test's own query has been logged before the loop
  // looks through the lines.
  debug.sink->waitFor("processing query: [web.example.test. host internet]");
  for (const auto& line : debug.sink->lines()) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The packet lines belong to Unix sockets.
    EXPECT_NE(line.rfind("received packet", 0), 0u) << line;
    EXPECT_NE(line, "sent packet");
  }
}

TEST(QueryHandling, LogsAFailedWriteAndCarriesOn) {
  Logged logged(spdlog::level::debug);
  UnixServer served{DNSServer::DNSServer(standardChain(), logged.logger)};
  // A client without a name of its own cannot be answered.
  const auto unnamed = DatagramClient::unixDomain(served.path, {});
  unnamed.send(queryBytes(1, "web.example.test"));
  // A normal answer writes nine lines at this level, and the failed send adds the tenth.
  const auto lines = waitForLines(*logged.sink, 10);
  ASSERT_EQ(lines.size(), 10u);
  // No path follows the tag because this client's socket is not bound to one.
  EXPECT_EQ(lines[0], "received packet from [UDS]");
  EXPECT_EQ(lines[6], "sending response");
  EXPECT_EQ(lines[7].rfind("failed to send DNS response: ", 0), 0u);
  EXPECT_EQ(lines[8], "processing done");
  // Written even though the send failed, so this line does not prove that the client got a reply.
  EXPECT_EQ(lines[9], "sent packet");
  EXPECT_EQ(served.client.exchange(queryBytes(2, "web.example.test")).returnCode, ReturnCode::noError);
}

TEST(QueryHandling, APeerThatDoesNotReadItsRepliesHoldsUpNobody) {
  Logged logged(spdlog::level::err);
  UnixServer served{DNSServer::DNSServer(standardChain(), logged.logger)};
  // Its queue of unread replies fills up; the server's sends to it fail at once.
  const auto deaf = DatagramClient::unixDomain(served.path, served.directory / "deaf.sock");
  // This client reads nothing, so the replies to its 200 queries pile up in its receive queue
  // until it is full.
  for (std::uint16_t id = 1; id <= 200; ++id) deaf.send(queryBytes(id, "web.example.test"));
  served.client.send(queryBytes(999, "web.example.test"));
  // Datagrams are handled one after another, so this reply can arrive only once the earlier
  // queries are dealt with. A send that waited for the other client to read would hold it back and
  // run into the limit.
  const auto reply = served.client.receive(std::chrono::seconds(10));
  ASSERT_TRUE(reply) << "no answer while the other peer's replies were pending";
  EXPECT_EQ(Message::deserialize(*reply).id, 999);
  const auto lines = logged.sink->lines();
  // Proves that the queue really filled up; otherwise the test would pass without having tried a
  // failing send.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.rfind("failed to send DNS response: ", 0), 0u) << line;
}

// Holds the query for "slow.test." until released; records the order of
// the questions it sees.
class GateHandler final : public DNSHandler {
 public:
  std::optional<Message> answer(const Message& query) const override {
    const auto name = query.questions.at(0).name;
    std::unique_lock lock(mutex_);
    if (name == "slow.test.") {
      // Set under the lock before waiting, so waitUntilHeld sees it even if it is called later
      // than the notification.
      entered_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets release and seen get in. The limit of 30 seconds
      // keeps a failed test from hanging its server thread.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    }
    // Recorded after the wait and not on arrival. If another query were processed while
    // "slow.test." is held, it would be listed first, and the order would give it away.
    seen_.push_back(name);
    return replyFrame(query, ReturnCode::noError);
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    // A failure here ends this method but not the calling test, which goes on to its next step.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, because the server thread may still be adding names.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  // One condition variable serves both waits, entered and released, so the notifications go to all
  // waiters and each checks its own flag.
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  bool released_ = false;
  mutable std::vector<std::string> seen_;
};

TEST(DNSServer, AnswersOneDatagramAtATimeInArrivalOrder) {
  auto gate = std::make_shared<GateHandler>();
  UdpServer served{DNSServer::DNSServer(gate)};
  served.client.send(queryBytes(1, "slow.test"));
  // The second query must not be sent before the first is inside the handler, or nothing would be
  // held up when it arrives.
  gate->waitUntilHeld();
  // On loopback the datagram is in the server's socket once send returns.
  served.client.send(queryBytes(2, "fast.test"));
  gate->release();
  // Both replies come to the same client, so the order of receiving them is the order in which the
  // server sent them.
  auto first = served.client.receive();
  auto second = served.client.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Message::deserialize(*first).id, 1);
  EXPECT_EQ(Message::deserialize(*second).id, 2);
  const auto seen = gate->seen();
  // Looks at the last two names only, which leaves room for queries the handler saw while the
  // server was starting.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"slow.test.", "fast.test."}));
}

TEST(DNSServer, EndsOnCancellationAndClosesItsSocket) {
  DNSServer::DNSServer server(standardChain());
  // Held by pointer so that this run can be ended and replaced by another within the test.
  auto served = std::make_unique<UdpServer>(server);
  server.stop();  // does not end a run
  EXPECT_EQ(served->client.exchange(queryBytes(1, "web.example.test")).returnCode, ReturnCode::noError);

  const auto started = std::chrono::steady_clock::now();
  // Hands back the exception that ended the run. A cancelled run does not return normally but
  // throws CancellationError.
  auto outcome = served->thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), VantrelExtras::CancellationError);

  // The port is free again for a socket that does not share it.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(served->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(probe);

  // The same value runs again.
  served = std::make_unique<UdpServer>(server);
  EXPECT_EQ(served->client.exchange(queryBytes(2, "web.example.test")).returnCode, ReturnCode::noError);
}

TEST(DNSServer, ReportsBindFailures) {
  DNSServer::DNSServer server(standardChain());
  // Not an address of this machine; nothing is sent anywhere.
  EXPECT_THROW(server.run("192.0.2.1", testsupport::freeLocalPort()), std::system_error);
  // Cut down to 16 bits, 70000 would become 4464 and -1 would become 65535, both valid ports. The
  // errors show that the number is checked and not narrowed.
  EXPECT_THROW(server.run("127.0.0.1", 70000), std::system_error);
  EXPECT_THROW(server.run("127.0.0.1", -1), std::system_error);
  // The path has 125 characters, more than a Unix socket address can hold (108 bytes on Linux).
  EXPECT_THROW(server.run(std::filesystem::path("/tmp/" + std::string(120, 'x'))), std::system_error);
  // The missing directory is reported and not created.
  EXPECT_THROW(server.run(std::filesystem::path("/nonexistent-directory/dns.sock")), std::system_error);
}

TEST(DNSServer, PreparesTheSocketPath) {
  testsupport::TemporaryDirectory directory;
  DNSServer::DNSServer server(standardChain());

  const auto file = directory / "regular";
  testsupport::writeFile(file, "keep me");
  // A path that holds something other than a socket is refused before anything is removed; the
  // next line checks that the contents survived.
  EXPECT_THROW(server.run(file), std::filesystem::filesystem_error);
  EXPECT_EQ(testsupport::readFile(file), "keep me");
  std::filesystem::create_directory(directory / "folder");
  // The same rule for a directory, even an empty one, which a plain remove could delete.
  EXPECT_THROW(server.run(directory / "folder"), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::is_directory(directory / "folder"));

  // A socket left by an earlier run is replaced, and the new one stays after the run.
  const auto path = directory / "dns.sock";
  {
    // The inner block ends this run before the next one starts, leaving its socket file behind.
    ServerThread earlier([&](std::stop_token stop) { server.run(path, stop); });
    waitForFile(path);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));
  {
    ServerThread again([&](std::stop_token stop) { server.run(path, stop); });
    const auto client = DatagramClient::unixDomain(path, directory / "client.sock");
    // The old socket file may still be there at this point, so waiting for the file would prove
    // nothing. Getting an answer shows that the new server has bound.
    client.waitUntilServing();
    EXPECT_EQ(client.exchange(queryBytes(1, "web.example.test")).returnCode, ReturnCode::noError);
  }
  EXPECT_TRUE(std::filesystem::is_socket(path));
}

TEST(DNSServer, TakesOverAPathAnotherServerIsBoundTo) {
  testsupport::TemporaryDirectory directory;
  const auto path = directory / "dns.sock";
  ServerThread first(
      [&](std::stop_token stop) { DNSServer::DNSServer(standardChain("10.0.0.1")).run(path, stop); });
  const auto client = DatagramClient::unixDomain(path, directory / "client.sock");
  client.waitUntilServing();

  ServerThread second(
      [&](std::stop_token stop) { DNSServer::DNSServer(standardChain("10.0.0.2")).run(path, stop); });
  // Until the second server has bound, the first one still answers; in
  // between, the path leads nowhere and a query is lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string address;
  for (std::uint16_t id = 1; address != "10.0.0.2" && std::chrono::steady_clock::now() < deadline; ++id) {
    client.send(queryBytes(id, "web.example.test"));
    // The short limit lets the loop try again soon after a lost query. A reply from the first
    // server sets the other address and the loop goes on.
    if (const auto reply = client.receive(std::chrono::milliseconds(200))) address = answeredAddress(*reply);
  }
  EXPECT_EQ(address, "10.0.0.2");
  // The first server kept serving its own socket until stopped.
  auto outcome = first.stop();
  // Cancellation as the outcome means that the first run was still going and had not ended with an
  // error when its path was taken over.
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), VantrelExtras::CancellationError);
}

}  // namespace
