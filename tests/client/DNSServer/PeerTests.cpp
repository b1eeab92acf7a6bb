// Our codec and server against outside DNS peers: messages the Python DNS
// toolkit (dnspython) writes and reads, and dig's queries and view of the
// answers, over UDP on 127.0.0.1 and a Unix-domain socket.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/NxDomainResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSServer/Records/HostRecord.h"
#include "DNSTestSupport.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace {

using namespace DNSServer;
using dnstest::Bytes;
using dnstest::DatagramClient;
using dnstest::hexBytes;
using dnstest::hexText;
using dnstest::ServerThread;
using nlohmann::json;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;

// The toolkit belongs to Debian's own python3, not to whatever python3 is first in PATH.
const std::string python = "/usr/bin/python3";

// Runs the peer script with the given arguments and standard input, and parses what it prints as
// JSON. A non-zero exit turns into an exception carrying the script's error output, so a failing
// script is reported in its own words and not as a JSON parse error.
json runPeer(const std::vector<std::string>& arguments, const std::string& input = {}) {
  std::vector<std::string> argv = {python, DNS_PEER_SCRIPT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = testsupport::runCommand(argv, input);
  if (result.exitStatus != 0) throw std::runtime_error("dns_peer.py failed: " + result.standardError);
  return json::parse(result.standardOutput);
}

// The table is asked first and the NxDomain handler second, so the latter sees what the table
// leaves unanswered. One name lacks the final dot and the other has capitals; the replies expected
// below show that lookups match both regardless.
AnyDNSHandler twoHostChain() {
  auto table = std::make_shared<HostTableResolver>(
      std::map<std::string, IPv4Address>{{"web.example.test", IPv4Address("10.0.0.5")},
                                         {"DB.example.test.", IPv4Address("10.0.0.6")}},
      300);
  return std::make_shared<StandardQueryValidator>(std::make_shared<CompositeResolver>(
      std::vector<AnyDNSHandler>{table, std::make_shared<NxDomainResolver>(60)}));
}

// Lowers ASCII letters and leaves other bytes alone. It is needed because our decoder lowers
// names, while the toolkit may report them with the capitals they had on the wire.
std::string lowered(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The fields the toolkit reports for a message, as our codec decodes them.
void expectSameHeaderAndQuestions(const Message& ours, const json& theirs) {
  EXPECT_EQ(ours.id, theirs["id"].get<int>());
  EXPECT_EQ(ours.type == MessageType::response, theirs["qr"].get<bool>());
  // Enum values are compared as numbers, so this checks the value on the wire and not just which
  // case was chosen.
  EXPECT_EQ(int(ours.operationCode), theirs["opcode"].get<int>());
  EXPECT_EQ(ours.authoritativeAnswer, theirs["aa"].get<bool>());
  EXPECT_EQ(ours.truncation, theirs["tc"].get<bool>());
  EXPECT_EQ(ours.recursionDesired, theirs["rd"].get<bool>());
  EXPECT_EQ(ours.recursionAvailable, theirs["ra"].get<bool>());
  EXPECT_EQ(int(ours.returnCode), theirs["rcode"].get<int>());
  // Stops before the loop could index a shorter list. An ASSERT in a helper ends the helper alone;
  // the calling test carries on with its next statement.
  ASSERT_EQ(ours.questions.size(), theirs["questions"].size());
  for (std::size_t i = 0; i < ours.questions.size(); ++i) {
    const auto& question = theirs["questions"][i];
    EXPECT_EQ(ours.questions[i].name, lowered(question["name"].get<std::string>()));
    EXPECT_EQ(int(ours.questions[i].type), question["type"].get<int>());
    EXPECT_EQ(int(ours.questions[i].recordClass), question["class"].get<int>());
  }
}

// The message the toolkit's fields describe, its answers as address records.
Message messageFrom(const json& fields) {
  Message message;
  message.id = fields["id"].get<std::uint16_t>();
  message.type = fields["qr"].get<bool>() ? MessageType::response : MessageType::query;
  // The conversion gives an optional that is dereferenced unchecked, so the fields passed in must
  // hold listed numbers. The same goes for the return code, types and classes below.
  message.operationCode = *operationCode(fields["opcode"].get<std::uint8_t>());
  message.authoritativeAnswer = fields["aa"].get<bool>();
  message.truncation = fields["tc"].get<bool>();
  message.recursionDesired = fields["rd"].get<bool>();
  message.recursionAvailable = fields["ra"].get<bool>();
  message.returnCode = *returnCode(fields["rcode"].get<std::uint8_t>());
  for (const auto& question : fields["questions"])
    message.questions.push_back({question["name"].get<std::string>(),
                                 *resourceRecordType(question["type"].get<std::uint16_t>()),
                                 *resourceRecordClass(question["class"].get<std::uint16_t>())});
  for (const auto& answer : fields["answers"]) {
    const auto name = answer["name"].get<std::string>();
    const auto recordClass = *resourceRecordClass(answer["class"].get<std::uint16_t>());
    const auto ttl = answer["ttl"].get<std::uint32_t>();
    const auto address = answer["address"].get<std::string>();
    // Type 1 is an A record. Anything else is taken for AAAA and its address parsed as IPv6, so
    // entries built this way may carry no other answer types.
    if (answer["type"].get<int>() == 1)
      message.answers.push_back(
          std::make_shared<HostRecord<IPv4Address>>(name, ttl, IPv4Address(address), recordClass));
    else
      message.answers.push_back(
          std::make_shared<HostRecord<IPv6Address>>(name, ttl, IPv6Address(address), recordClass));
  }
  return message;
}

TEST(DnspythonMessages, DecodeAlikeAndEncodeToTheSameBytes) {
  const auto table = runPeer({"messages"});
  // Without a lower limit an empty table would pass, as the loop would check nothing.
  ASSERT_GE(table.size(), 10u);
  for (const auto& entry : table) {
    SCOPED_TRACE(entry["label"].get<std::string>());
    const auto wire = hexBytes(entry["wire"].get<std::string>());
    const auto decoded = Message::deserialize(wire);
    expectSameHeaderAndQuestions(decoded, entry["fields"]);
    // Holds for entries with answers on the wire too, since the decoder stops after the questions.
    EXPECT_TRUE(decoded.answers.empty());
    // Set per entry, because decoding and encoding again does not restore all messages: records
    // are dropped, names are lowered, and names shortened by pointers are written out in full.
    if (entry["roundTrip"].get<bool>()) {
      EXPECT_EQ(hexText(decoded.serialize()), hexText(wire));
    }
    // This direction starts from the toolkit's fields and not from our decoder, so answer records
    // can be covered as well.
    if (entry["build"].get<bool>()) {
      EXPECT_EQ(hexText(messageFrom(entry["fields"]).serialize()), hexText(wire));
    }
  }
}

TEST(DnspythonMessages, ReadOurEncoding) {
  Message response;
  // 0x5151 is the 20817 in the JSON below.
  response.id = 0x5151;
  response.type = MessageType::response;
  response.authoritativeAnswer = true;
  response.recursionAvailable = true;
  response.questions.push_back(
      {"Mixed.Example.TEST", ResourceRecordType::host, ResourceRecordClass::internet});
  // Passing the name with capitals and the next one without them shows that both are written
  // alike, and that the toolkit sees a single spelling.
  response.answers.push_back(
      std::make_shared<HostRecord<IPv4Address>>("Mixed.Example.TEST", 3600, IPv4Address("192.0.2.44")));
  response.answers.push_back(
      std::make_shared<HostRecord<IPv6Address>>("mixed.example.test.", 7, IPv6Address("2001:db8::44")));
  Message failure;
  failure.id = 9;
  failure.type = MessageType::response;
  failure.returnCode = ReturnCode::formatError;

  // Messages go to the script as hex, one per line, and come back as an array in the same order.
  const auto decoded =
      runPeer({"decode"}, hexText(response.serialize()) + "\n" + hexText(failure.serialize()) + "\n");
  ASSERT_EQ(decoded.size(), 2u);
  // Whole objects are compared, so a missing or additional field fails as well as a wrong value.
  EXPECT_EQ(decoded[0], json::parse(R"({
      "id": 20817, "qr": true, "opcode": 0, "aa": true, "tc": false, "rd": false, "ra": true, "rcode": 0,
      "questions": [{"name": "mixed.example.test.", "type": 1, "class": 1}],
      "answers": [
        {"name": "mixed.example.test.", "type": 1, "class": 1, "ttl": 3600, "address": "192.0.2.44"},
        {"name": "mixed.example.test.", "type": 28, "class": 1, "ttl": 7, "address": "2001:db8::44"}]})"));
  EXPECT_EQ(decoded[1], json::parse(R"({
      "id": 9, "qr": true, "opcode": 0, "aa": false, "tc": false, "rd": false, "ra": false, "rcode": 1,
      "questions": [], "answers": []})"));
}

// What the toolkit reads in the server's replies to its queries, in order:
// A and AAAA of table names, then names and types the table lacks.
json expectedReplies() {
  // Ids count up from 1000 in the order of the queries, which ties each reply to its position: the
  // MX query at index 5 must be answered with id 1005.
  auto reply = [](int index, const std::string& name, int type, int rcode, json answers) {
    return json{{"id", 1000 + index},
                {"qr", true},
                {"opcode", 0},
                {"aa", false},
                {"tc", false},
                {"rd", false},
                {"ra", false},
                {"rcode", rcode},
                {"questions", json::array({{{"name", name}, {"type", type}, {"class", 1}}})},
                {"answers", answers}};
  };
  // An answer list with one A record. The TTL of 300 is the one twoHostChain gives its table.
  auto a = [](const std::string& name, const std::string& address) {
    return json::array({{{"name", name}, {"type", 1}, {"class", 1}, {"ttl", 300}, {"address", address}}});
  };
  // A known name asked for AAAA gets code 0 and no answers, while the same name asked for MX gets
  // code 3, like a name the table lacks.
  return json::array({
      reply(0, "web.example.test.", 1, 0, a("web.example.test.", "10.0.0.5")),
      reply(1, "db.example.test.", 1, 0, a("db.example.test.", "10.0.0.6")),
      reply(2, "web.example.test.", 28, 0, json::array()),
      reply(3, "missing.example.test.", 1, 3, json::array()),
      reply(4, "missing.example.test.", 28, 3, json::array()),
      reply(5, "web.example.test.", 15, 3, json::array()),
  });
}
// Entries are name and type joined by a colon. Their order must match the indexes in
// expectedReplies. The capitals in the second one check that the reply carries the lowered name.
const std::vector<std::string> peerQueries = {"web.example.test.:A",        "DB.Example.Test.:A",
                                              "web.example.test.:AAAA",     "missing.example.test.:A",
                                              "missing.example.test.:AAAA", "web.example.test.:MX"};

TEST(DnspythonClient, ReadsTheRepliesOverUdp) {
  const int port = testsupport::freeLocalPort();
  // The thread's function holds this and the port by reference, so both are declared before the
  // thread and outlive it.
  const DNSServer::DNSServer server(twoHostChain());
  ServerThread thread([&](std::stop_token stop) { server.run("127.0.0.1", port, stop); });
  // The script must not start until the server answers, or its first queries could be lost.
  DatagramClient::udp(port).waitUntilServing();
  std::vector<std::string> arguments = {"query", "udp", "127.0.0.1", std::to_string(port)};
  arguments.insert(arguments.end(), peerQueries.begin(), peerQueries.end());
  EXPECT_EQ(runPeer(arguments), expectedReplies());
}

TEST(DnspythonClient, ReadsTheRepliesOverAUnixSocket) {
  // Declared first and so removed last, after the server thread that uses a socket inside it has
  // ended.
  testsupport::TemporaryDirectory directory;
  const auto path = directory / "dns.sock";
  const DNSServer::DNSServer server(twoHostChain());
  ServerThread thread([&](std::stop_token stop) { server.run(path, stop); });
  // A Unix datagram client needs a bound path of its own to receive replies. The probe and the
  // script use different names because a path that already exists cannot be bound again.
  DatagramClient::unixDomain(path, directory / "probe.sock").waitUntilServing();
  std::vector<std::string> arguments = {"query", "unix", path.string(), (directory / "client.sock").string()};
  arguments.insert(arguments.end(), peerQueries.begin(), peerQueries.end());
  EXPECT_EQ(runPeer(arguments), expectedReplies());
}

}  // namespace
