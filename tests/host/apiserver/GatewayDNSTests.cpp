// The names served on a network's gateway: containers' names from the host
// table, everything else through the host's resolvers (a dnsmasq on
// loopback standing in), read by dig as a container's resolver would ask.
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
using DNSServer::ResourceRecordType;
using DNSServer::ReturnCode;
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

// A reply as an upstream sends it: names compressed, the CNAME chain first.
std::vector<std::uint8_t> upstreamReply(std::uint16_t id) {
  std::vector<std::uint8_t> bytes = {
      std::uint8_t(id >> 8), std::uint8_t(id), 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0,
      // question: alias.test A IN, at offset 12
      5, 'a', 'l', 'i', 'a', 's', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,
      // alias.test CNAME name.test (the target's suffix compressed)
      0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7, 4, 'n', 'a', 'm', 'e', 0xC0, 18,
      // name.test A 10.0.0.9, owner a pointer into the CNAME's data
      0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 0, 0, 9,
      // name.test AAAA: not what was asked
      0xC0, 40, 0, 28, 0, 1, 0, 0, 0, 30, 0, 16, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes;
}

TEST(HostResolversTest, UpstreamRepliesBecomeAddressesOfTheQuestion) {
  const auto reply = upstreamReply(0x1234);
  const auto answer = apiserver::readUpstreamReply(reply, 0x1234, ResourceRecordType::host);
  EXPECT_EQ(answer.returnCode, ReturnCode::noError);
  ASSERT_EQ(answer.addresses.size(), 1u);
  EXPECT_EQ(answer.addresses[0].first, 30u);
  EXPECT_EQ(answer.addresses[0].second, (std::vector<std::uint8_t>{10, 0, 0, 9}));
  EXPECT_EQ(apiserver::readUpstreamReply(reply, 0x1234, ResourceRecordType::host6).addresses.size(), 1u);

  const struct {
    const char* what;
    std::size_t keep;
    std::uint16_t id;
  } refused[] = {{"another query's id", reply.size(), 0x4321},
                 {"a header cut short", 11, 0x1234},
                 {"a record cut short", reply.size() - 20, 0x1234}};
  for (const auto& each : refused)
    EXPECT_THROW(
        apiserver::readUpstreamReply(std::span(reply.data(), each.keep), each.id, ResourceRecordType::host),
        std::runtime_error)
        << each.what;
  auto query = reply;
  query[2] &= 0x7F;
  EXPECT_THROW(apiserver::readUpstreamReply(query, 0x1234, ResourceRecordType::host), std::runtime_error);
  auto looping = reply;
  looping[12] = 0x40;  // a label type that does not exist
  EXPECT_THROW(apiserver::readUpstreamReply(looping, 0x1234, ResourceRecordType::host), std::runtime_error);
}

struct Reply {
  std::string status;
  std::vector<std::string> answers;  // "<owner> <type> <data>"
};

Reply ask(const std::string& server, int port, const std::string& name, const std::string& type = "A") {
  const auto result = testsupport::runCommand({"dig", "@" + server, "-p", std::to_string(port), "+tries=1",
                                               "+time=3", "+noall", "+comments", "+answer", name, type});
  Reply reply;
  for (const auto& line : testsupport::linesOf(result.standardOutput)) {
    if (const auto at = line.find("status: "); at != std::string::npos) {
      reply.status = line.substr(at + 8, line.find(',', at) - at - 8);
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    std::istringstream words(line);
    std::string owner, ttl, recordClass, recordType, data;
    words >> owner >> ttl >> recordClass >> recordType >> data;
    reply.answers.push_back(owner + " " + recordType + " " + data);
  }
  if (reply.status.empty()) reply.status = "no reply";
  return reply;
}

class GatewayDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("dnsmasq");
    NARVO_REQUIRE_PROGRAM("dig");
    if (!testsupport::isRoot()) GTEST_SKIP() << "a resolver on port 53 needs root";
    upstream_.emplace(
        std::vector<std::string>{"dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                                 "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
                                 "--port=53", "--no-resolv", "--no-hosts", "--local=/test/",
                                 "--host-record=name.test,10.0.0.9", "--cname=alias.test,name.test"},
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
  Reply askGateway(const std::string& name, const std::string& type = "A") {
    return ask(gateway.description(), settings_.port, name, type);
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
      // Forwarded, a CNAME chain flattened into the name asked for.
      {"name.test", "A", "NOERROR", {"name.test. A 10.0.0.9"}},
      {"alias.test", "A", "NOERROR", {"alias.test. A 10.0.0.9"}},
      {"missing.test", "A", "NXDOMAIN", {}},
      // Only address records are served; the server reports what it cannot
      // answer as a name it does not know.
      {"name.test", "MX", "NXDOMAIN", {}},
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
