// The names served on a network's gateway: containers' names from the host
// table, everything else, of any record type, through the host's resolvers
// (a dnsmasq on loopback standing in), read by dig over UDP and TCP as a
// container's resolver would ask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "apiserver/GatewayDNS.h"
#include "apiserver/HostResolvers.h"

namespace {

using apiserver::GatewayDNS;
using testing::HasSubstr;
using VantrelExtras::IPv4Address;
using namespace std::chrono_literals;

TEST(HostResolversTest, NameserversOfResolvConf) {
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
      {"# nameserver 10.9.9.9\n; comment\nsearch example.test\nnameserver  fd00::1 \n", {"fd00::1"}},
      {"nameserver\nnameserver resolver.test\nnameserver 10.0.0.3", {"10.0.0.3"}},
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"nameservers 10.0.0.1\n", {}},
      {"", {}},
  };
  for (const auto& each : cases) {
    std::vector<std::string> found;
    for (const auto& address : apiserver::nameserversOf(each.text)) found.push_back(address.description());
    EXPECT_EQ(found, each.expected) << each.text;
  }
}

struct Reply {
  std::string status;
  std::vector<std::string> answers;  // "<owner> <type> <data>"
  bool truncated = false;
};

// dig's reading of the reply; `options` such as "+tcp" go before the name.
Reply ask(const std::string& server, int port, const std::string& name, const std::string& type = "A",
          const std::vector<std::string>& options = {}) {
  std::vector<std::string> command{"dig",      "@" + server, "-p",     std::to_string(port),
                                   "+tries=1", "+time=3",    "+noall", "+comments",
                                   "+answer"};
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(), {name, type});
  const auto result = testsupport::runCommand(command);
  Reply reply;
  for (const auto& line : testsupport::linesOf(result.standardOutput)) {
    if (const auto at = line.find("status: "); at != std::string::npos) {
      reply.status = line.substr(at + 8, line.find(',', at) - at - 8);
      continue;
    }
    if (line.starts_with(";; flags:"))
      reply.truncated = line.substr(0, line.find(';', 3)).find(" tc") != std::string::npos;
    if (line.empty() || line[0] == ';') continue;
    std::istringstream words(line);
    std::string owner, ttl, recordClass, recordType, data;
    words >> owner >> ttl >> recordClass >> recordType;
    std::getline(words >> std::ws, data);
    reply.answers.push_back(owner + " " + recordType + " " + data);
  }
  if (reply.status.empty()) reply.status = "no reply";
  return reply;
}

// A TXT record's text longer than a 512-byte reply can carry, in four strings.
const std::string& longText() {
  static const std::string text = [] {
    std::string strings;
    for (char letter : {'a', 'b', 'c', 'd'})
      strings += (strings.empty() ? "" : ",") + std::string(250, letter);
    return strings;
  }();
  return text;
}

// How dig shows longText() as a record's data.
std::string longTextAnswer() {
  std::string data;
  for (char letter : {'a', 'b', 'c', 'd'})
    data += (data.empty() ? "\"" : " \"") + std::string(250, letter) + "\"";
  return "big.test. TXT " + data;
}

class GatewayDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("dnsmasq");
    NARVO_REQUIRE_PROGRAM("dig");
    if (!testsupport::isRoot()) GTEST_SKIP() << "a resolver on port 53 needs root";
    // Its UDP replies stop at 512 bytes whatever the asker offers, so a long
    // answer comes whole only over TCP.
    upstream_.emplace(
        std::vector<std::string>{
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--listen-address=127.0.0.1",
            "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--local=/test/",
            "--host-record=name.test,10.0.0.9", "--cname=alias.test,name.test",
            "--txt-record=name.test,hello world", "--mx-host=name.test,mail.test,10",
            "--srv-host=_http._tcp.name.test,name.test,80", "--ptr-record=9.0.0.10.in-addr.arpa,name.test",
            "--dns-rr=name.test,65280,0102", "--txt-record=big.test," + longText(), "--edns-packet-max=512"},
        directory_ / "dnsmasq.log");
    const auto deadline = std::chrono::steady_clock::now() + testsupport::peerStartLimit;
    while (ask("127.0.0.1", 53, "name.test").answers.empty()) {
      ASSERT_TRUE(upstream_->isRunning()) << upstream_->log();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "dnsmasq does not answer: " << upstream_->log();
      std::this_thread::sleep_for(100ms);
    }
    testsupport::writeFile(resolvConf(), "nameserver 127.0.0.1\n");
    settings_.resolvConf = resolvConf();
    settings_.port = testsupport::freeLocalPort();
    settings_.upstreamTimeout = 1s;
  }

  std::filesystem::path resolvConf() const { return directory_ / "resolv.conf"; }

  // What the gateway answers, once its server is up.
  Reply askGateway(const std::string& name, const std::string& type = "A",
                   const std::vector<std::string>& options = {}) {
    return ask(gateway.description(), settings_.port, name, type, options);
  }
  void waitForServer() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (askGateway("c1").status == "no reply") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway's server does not answer";
      std::this_thread::sleep_for(50ms);
    }
  }

  const IPv4Address gateway{"127.0.0.2"};
  const IPv4Address first{"192.168.64.2"};
  const IPv4Address second{"192.168.64.3"};
  GatewayDNS::Settings settings_;

 private:
  testsupport::TemporaryDirectory directory_;
  std::optional<testsupport::BackgroundProcess> upstream_;
};

TEST_F(GatewayDNSTest, ContainerNamesFirstEverythingElseFromTheHostResolvers) {
  GatewayDNS dns(settings_);
  dns.addContainer("default", gateway, "c1", {"c1", "c1.test."}, first);
  dns.addContainer("default", gateway, "c2", {"c2", "c2.test.", "c1.test"}, second);
  waitForServer();

  const struct {
    const char* name;
    const char* type;
    std::string status;
    std::vector<std::string> answers;
  } cases[] = {
      {"c1", "A", "NOERROR", {"c1. A 192.168.64.2"}},
      {"C2.Test", "A", "NOERROR", {"c2.test. A 192.168.64.3"}},
      // The name is c1's: the container that came later does not take it.
      {"c1.test", "A", "NOERROR", {"c1.test. A 192.168.64.2"}},
      {"c1", "AAAA", "NOERROR", {}},
      // A container's name has no records of other types.
      {"c1", "TXT", "NOERROR", {}},
      {"c2.test", "MX", "NOERROR", {}},
      // Forwarded: the upstream's records of every type as it sent them.
      {"name.test", "A", "NOERROR", {"name.test. A 10.0.0.9"}},
      {"alias.test", "A", "NOERROR", {"alias.test. CNAME name.test.", "name.test. A 10.0.0.9"}},
      {"name.test", "TXT", "NOERROR", {"name.test. TXT \"hello world\""}},
      {"name.test", "MX", "NOERROR", {"name.test. MX 10 mail.test."}},
      {"_http._tcp.name.test", "SRV", "NOERROR", {"_http._tcp.name.test. SRV 0 0 80 name.test."}},
      {"9.0.0.10.in-addr.arpa", "PTR", "NOERROR", {"9.0.0.10.in-addr.arpa. PTR name.test."}},
      {"name.test", "TYPE65280", "NOERROR", {"name.test. TYPE65280 \\# 2 0102"}},
      {"missing.test", "A", "NXDOMAIN", {}},
      {"missing.test", "TXT", "NXDOMAIN", {}},
      // The upstream's own refusal of a name outside its zones.
      {"outside.example", "A", "REFUSED", {}},
  };
  for (const auto& each : cases) {
    const auto reply = askGateway(each.name, each.type);
    EXPECT_EQ(reply.status, each.status) << each.name << " " << each.type;
    EXPECT_EQ(reply.answers, each.answers) << each.name << " " << each.type;
  }

  EXPECT_EQ(dns.names("default").size(), 4u);
  dns.removeContainer("c1");
  EXPECT_EQ(askGateway("c2").answers, std::vector<std::string>{"c2. A 192.168.64.3"});
  EXPECT_EQ(askGateway("c1.test").answers, std::vector<std::string>{"c1.test. A 192.168.64.3"})
      << "the name goes to the container that also asked for it";
  const auto gone = askGateway("c1");
  EXPECT_EQ(gone.answers, std::vector<std::string>{}) << "the name is now the host resolvers' to answer";
  EXPECT_NE(gone.status, "no reply");

  // With its last container gone, the network is no longer served.
  dns.removeContainer("c2");
  EXPECT_EQ(dns.names("default").size(), 0u);
  EXPECT_EQ(askGateway("c2").status, "no reply");
}

TEST_F(GatewayDNSTest, AnswersOverTCPAndLongAnswersComeWhole) {
  GatewayDNS dns(settings_);
  dns.addContainer("default", gateway, "c1", {"c1", "c1.test"}, first);
  waitForServer();

  const struct {
    const char* what;
    const char* name;
    const char* type;
    std::vector<std::string> options;
    std::vector<std::string> answers;
    bool truncated;
  } cases[] = {
      {"a container's name over TCP", "c1.test", "A", {"+tcp"}, {"c1.test. A 192.168.64.2"}, false},
      {"a forwarded name over TCP", "name.test", "MX", {"+tcp"}, {"name.test. MX 10 mail.test."}, false},
      {"a long answer over TCP", "big.test", "TXT", {"+tcp"}, {longTextAnswer()}, false},
      {"a long answer over TCP without EDNS",
       "big.test",
       "TXT",
       {"+tcp", "+noedns"},
       {longTextAnswer()},
       false},
      // The upstream truncates over UDP; asked again over TCP, the whole
      // answer fits what the asker offers.
      {"a long answer to an asker with room",
       "big.test",
       "TXT",
       {"+bufsize=4096", "+ignore"},
       {longTextAnswer()},
       false},
      // More than the asker takes: it is told to ask over TCP.
      {"a long answer to an asker without room", "big.test", "TXT", {"+noedns", "+ignore"}, {}, true},
  };
  for (const auto& each : cases) {
    const auto reply = askGateway(each.name, each.type, each.options);
    EXPECT_EQ(reply.status, "NOERROR") << each.what;
    EXPECT_EQ(reply.answers, each.answers) << each.what;
    EXPECT_EQ(reply.truncated, each.truncated) << each.what;
  }
}

TEST_F(GatewayDNSTest, FollowsTheResolvConfAndFailsWhenNoResolverAnswers) {
  GatewayDNS dns(settings_);
  dns.addContainer("default", gateway, "c1", {"c1"}, first);
  waitForServer();
  EXPECT_EQ(askGateway("name.test").answers, std::vector<std::string>{"name.test. A 10.0.0.9"});

  // Nothing listens there: the asker hears of the failure at once.
  testsupport::writeFile(resolvConf(), "nameserver 127.0.0.3\n");
  EXPECT_EQ(askGateway("name.test").status, "SERVFAIL");
  // A resolver that does not answer is passed over for the next.
  testsupport::writeFile(resolvConf(), "nameserver 127.0.0.3\nnameserver 127.0.0.1\n");
  EXPECT_EQ(askGateway("name.test").answers, std::vector<std::string>{"name.test. A 10.0.0.9"});
  EXPECT_EQ(askGateway("c1").answers, std::vector<std::string>{"c1. A 192.168.64.2"});
}

}  // namespace
