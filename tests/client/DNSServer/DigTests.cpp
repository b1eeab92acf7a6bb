// dig against the server on 127.0.0.1: the answers of the standard handler
// chain as an independent DNS client reads them.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/NxDomainResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSTestSupport.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace {

using namespace DNSServer;
using VantrelExtras::IPv4Address;

// Status and flags stay empty when dig printed no reply header, for instance after a timeout. The
// whole output is kept for failure messages.
struct DigAnswer {
  std::string status;  // "NOERROR", "NXDOMAIN", ...
  std::string flags;   // "qr", ...
  std::vector<std::string> answers;
  std::string output;
};

DigAnswer dig(int port, const std::vector<std::string>& arguments) {
  // +noall switches every section off, and the two options after it bring back the header comments
  // and the answer records, which is all the parsing below needs. The caller's arguments come
  // last, so that they can override the tries and timeout given here.
  std::vector<std::string> argv = {"dig",      "@127.0.0.1", "-p",     std::to_string(port),
                                   "+tries=3", "+timeout=5", "+noall", "+comments",
                                   "+answer"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = testsupport::runCommand(argv);
  DigAnswer answer;
  answer.output = result.standardOutput;
  // Takes NOERROR out of "status: NOERROR,". The results of the matches are not checked: a pattern
  // that is not found leaves its field empty.
  static const re2::RE2 status(R"(status: ([A-Z]+),)");
  static const re2::RE2 flags(R"(;; flags: ([a-z ]*);)");
  re2::RE2::PartialMatch(result.standardOutput, status, &answer.status);
  re2::RE2::PartialMatch(result.standardOutput, flags, &answer.flags);
  std::istringstream lines(result.standardOutput);
  // dig starts its comment lines with a semicolon, so what remains are the records, kept with
  // their tabs.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != ';') answer.answers.push_back(line);
  return answer;
}

TEST(Dig, ReadsTheStandardChainsAnswers) {
  NARVO_REQUIRE_PROGRAM("dig");
  // The table comes before the NxDomainResolver in the chain: it gives no answer for an address
  // question about a name it lacks, and only then is the second handler asked.
  auto table = std::make_shared<HostTableResolver>(
      std::map<std::string, IPv4Address>{{"web.example.test", IPv4Address("10.0.0.5")}}, 300);
  const DNSServer::DNSServer server(
      std::make_shared<StandardQueryValidator>(std::make_shared<CompositeResolver>(
          std::vector<AnyDNSHandler>{table, std::make_shared<NxDomainResolver>(60)})));
  const int port = testsupport::freeLocalPort();
  // Server and port are captured by reference. They are declared before the thread, so they
  // outlive it when the test ends.
  dnstest::ServerThread thread([&](std::stop_token stop) { server.run("127.0.0.1", port, stop); });
  // Any reply counts as ready, so it does not matter that the probe's name is not in the table.
  dnstest::DatagramClient::udp(port).waitUntilServing();

  // dig puts tabs between the fields here. The owner name is expected in lower case even where the
  // question is in mixed case.
  const std::string record = "web.example.test.\t300\tIN\tA\t10.0.0.5";
  struct Row {
    std::string label;
    std::vector<std::string> arguments;
    std::string status;
    std::vector<std::string> answers;
  };
  // For address questions, NOERROR without answers means that the name exists but has no such
  // record; an unknown name gives NXDOMAIN.
  const std::vector<Row> rows = {
      {"A of a table name", {"web.example.test", "A"}, "NOERROR", {record}},
      {"in any letter case", {"WEB.Example.TEST", "A"}, "NOERROR", {record}},
      {"without EDNS", {"+noedns", "web.example.test", "A"}, "NOERROR", {record}},
      {"class CH", {"-c", "CH", "web.example.test", "A"}, "NOERROR", {record}},
      {"AAAA of a table name", {"web.example.test", "AAAA"}, "NOERROR", {}},
      {"A of another name", {"missing.example.test", "A"}, "NXDOMAIN", {}},
      {"AAAA of another name", {"missing.example.test", "AAAA"}, "NXDOMAIN", {}},
      {"MX", {"web.example.test", "MX"}, "NXDOMAIN", {}},
      {"TXT", {"web.example.test", "TXT"}, "NXDOMAIN", {}},
      {"no question", {"+header-only", "web.example.test"}, "NXDOMAIN", {}},
      {"type 54", {"web.example.test", "TYPE54"}, "NOTIMP", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto answer = dig(port, row.arguments);
    EXPECT_EQ(answer.status, row.status);
    // dig sets RD in its queries by default, so "qr" alone also shows that the reply does not echo
    // it and claims neither authority nor recursion.
    EXPECT_EQ(answer.flags, "qr");
    EXPECT_EQ(answer.answers, row.answers);
    // Fails along with the status check when no header was found, and then prints what dig said.
    EXPECT_NE(answer.status, "") << answer.output;
  }

  // Every reply carries the operation code of a standard query, whatever the
  // query's was, and dig drops a reply whose code differs from its query's:
  // it sees the reply come and goes on waiting.
  for (const auto& [option, name] :
       {std::pair{"+opcode=notify", "NOTIFY"}, std::pair{"+opcode=3", "RESERVED3"}}) {
    SCOPED_TRACE(option);
    // These override the three tries of five seconds, which dig would otherwise wait through, up
    // to 15 seconds, because it drops the reply.
    const auto answer = dig(port, {"+tries=1", "+timeout=1", option, "web.example.test", "A"});
    EXPECT_NE(answer.output.find(std::string("Opcode mismatch: expected ") + name + ", got QUERY"),
              std::string::npos)
        << answer.output;
  }
  // The server still answers normally after the queries with other operation codes.
  EXPECT_EQ(dig(port, {"web.example.test", "A"}).answers, std::vector<std::string>{record});
}

}  // namespace
