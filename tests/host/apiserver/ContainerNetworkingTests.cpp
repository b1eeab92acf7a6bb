// Containers on the platform's networks through the real API server: they
// reach each other by name on the default network, names and records of
// other types the host's resolver (a dnsmasq on the namespace's loopback,
// named through CONTAINER_DNS_RESOLV_CONF) serves resolve through the
// gateway, over UDP and TCP, published TCP and UDP ports answer on
// 127.0.0.1, and addresses return to the pool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "APIServerTesting.h"
#include "BusyboxImage.h"
#include "ContainerLog/Logger.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "Eventually.h"
#include "LivePlatform.h"
#include "Pipe.h"
#include "SandboxFixture.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/UniqueDescriptor.h"

// A named namespace: the test executable may be compiled as one unit with
// the other API server tests, whose helpers have the same names.
namespace containernetworkingtests {

namespace fs = std::filesystem;
using apiservertest::causeOf;
using ContainerAPIClient::ContainerClient;
using testing::HasSubstr;
using testsupport::eventually;
using VantrelOS::UniqueDescriptor;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// What a TCP connection to 127.0.0.1:port reads before the peer closes;
// empty when nothing could connect.
std::string readFromPort(int port) {
  UniqueDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "";
  return testsupport::readArriving(socket.get(), std::nullopt, 10s);
}

// The reply to one datagram to 127.0.0.1:port; empty when none comes in a second.
std::string udpExchange(int port, const std::string& text) {
  UniqueDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto address = loopback(port);
  ::sendto(socket.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address),
           sizeof address);
  pollfd wanted{socket.get(), POLLIN, 0};
  if (::poll(&wanted, 1, 1000) != 1) return "";
  char buffer[512];
  const auto count = ::recv(socket.get(), buffer, sizeof buffer, 0);
  return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : "";
}

class ContainerNetworking : public testsupport::LivePlatform {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::haveProgram("dnsmasq")) LivePlatform::SetUpTestSuite();
  }

  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("dnsmasq");
    LivePlatform::SetUp();
  }

  // The host's resolver: a dnsmasq on this namespace's loopback.
  void beforeStart() override {
    resolver_.emplace(
        std::vector<std::string>{
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--listen-address=127.0.0.1",
            "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--local=/example/",
            "--host-record=name.example,10.0.0.9", "--txt-record=name.example,hello world",
            "--mx-host=name.example,mail.example,10", "--srv-host=_http._tcp.name.example,name.example,80"},
        files_ / "dnsmasq.log");
    testsupport::writeFile(files_ / "resolv.conf", "nameserver 127.0.0.1\n");
    resolvConfVariable_.emplace("CONTAINER_DNS_RESOLV_CONF", (files_ / "resolv.conf").string());
    testsupport::writeFile(files_ / "config.toml", "[dns]\ndomain = \"test\"\n");
  }

  void TearDown() override {
    if (started_) {
      for (const auto& failure : testsupport::deleteEveryContainer()) ADD_FAILURE() << failure;
      EXPECT_EQ(platformLeftovers(), std::vector<std::string>{});
    }
    if (HasFailure() && resolver_) std::cerr << "dnsmasq:\n" << resolver_->log() << "\n";
    LivePlatform::TearDown();
    resolvConfVariable_.reset();
    resolver_.reset();
  }

  // Creates container `id` as `container create` makes it with the DNS
  // domain "test" configured: on the default network unless `networks` says.
  void create(const std::string& id, const std::vector<std::string>& arguments,
              std::vector<std::string> publishPorts = {}) {
    ContainerAPIClient::Flags::Management management;
    management.kernel = sandboxes_->kernel().string();
    management.publishPorts = std::move(publishPorts);
    ContainerAPIClient::Flags::Registry registry;
    registry.scheme = "http";
    ContainerLog::Logger log("container-networking-test");
    const auto systemConfig = ContainerPersistence::ConfigurationLoader::load({files_ / "config.toml"});
    const auto creation = ContainerAPIClient::Utility::containerConfigFromFlags(
        id, image(), arguments, {}, management, {}, registry, {}, systemConfig, {}, log);
    client.create(creation.configuration, ContainerResource::ContainerCreateOptions(false, std::nullopt),
                  creation.kernel, creation.initImage);
  }

  void startSleeping(const std::string& id, std::vector<std::string> publishPorts = {}) {
    create(id, {"/bin/sleep", "1000"}, std::move(publishPorts));
    client.bootstrap(id, {}, {}).start();
  }

  // Runs a further process to its end; its output and exit code.
  std::pair<std::string, std::int32_t> exec(const std::string& id, std::vector<std::string> arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueDescriptor readEnd(ends[0]);
    const auto executable = arguments.front();
    arguments.erase(arguments.begin());
    auto process = client.createProcess(
        id, "p" + std::to_string(++processes_),
        ContainerResource::ProcessConfiguration(executable, arguments, {"PATH=/bin"}, "/", false,
                                                ContainerResource::ProcessConfiguration::User::id(0, 0), {},
                                                {}),
        {std::nullopt, VantrelOS::FileHandle(ends[1], true), VantrelOS::FileHandle(::dup(ends[1]), true)});
    process.start();
    const auto code = process.wait();
    return {testsupport::readArriving(readEnd.get(), std::nullopt), code};
  }

  std::string addressOf(const std::string& id) {
    const auto container = client.get(id);
    return container.networks.empty() ? "" : container.networks.front().ipv4Address().address.description();
  }

  std::string gatewayOf(const std::string& id) {
    const auto container = client.get(id);
    return container.networks.empty() ? "" : container.networks.front().ipv4Gateway().description();
  }

  ContainerClient client;

 private:
  testsupport::TemporaryDirectory files_;
  std::optional<testsupport::BackgroundProcess> resolver_;
  std::optional<testsupport::ScopedEnvironmentVariable> resolvConfVariable_;
  int processes_ = 0;
};

TEST_F(ContainerNetworking, ContainersResolveEachOtherAndTheHostsNames) {
  NARVO_REQUIRE_PROGRAM("dig");
  startSleeping("web");
  startSleeping("client");
  const auto web = addressOf("web");
  ASSERT_FALSE(web.empty());
  ASSERT_NE(web, addressOf("client"));

  const struct {
    std::vector<std::string> command;
    std::string expected;
  } cases[] = {
      {{"nslookup", "web"}, web},
      {{"nslookup", "web.test"}, web},
      {{"nslookup", "name.example"}, "10.0.0.9"},
      {{"nslookup", "-type=txt", "name.example"}, "name.example\ttext = \"hello world\""},
      {{"nslookup", "-type=mx", "name.example"}, "name.example\tmail exchanger = 10 mail.example"},
      {{"nslookup", "-type=srv", "_http._tcp.name.example"},
       "_http._tcp.name.example\tservice = 0 0 80 name.example"},
      {{"ping", "-c1", "-W10", "web"}, "1 packets received"},
      {{"ping", "-c1", "-W10", "web.test"}, "1 packets received"},
  };
  for (const auto& each : cases) {
    const auto [output, code] = exec("client", each.command);
    EXPECT_EQ(code, 0) << testing::PrintToString(each.command) << ":\n" << output;
    EXPECT_THAT(output, HasSubstr(each.expected)) << testing::PrintToString(each.command);
  }

  const auto [missing, missingCode] = exec("client", {"nslookup", "missing.example"});
  EXPECT_NE(missingCode, 0);
  EXPECT_THAT(missing, HasSubstr("can't find missing.example: NXDOMAIN"));

  // Over TCP, from the namespace, on the gateway the containers ask.
  for (const auto& [name, expected] :
       {std::pair<std::string, std::string>{"web.test", web}, {"name.example", "10.0.0.9"}}) {
    const auto reply = testsupport::runCommand(
        {"dig", "@" + gatewayOf("client"), "+tcp", "+tries=1", "+time=5", "+short", name, "A"});
    EXPECT_EQ(reply.standardOutput, expected + "\n") << name << ": " << reply.standardError;
  }

  // Deleted, the container's name goes and its address returns to the pool.
  client.delete_("web", true);
  EXPECT_THAT(exec("client", {"nslookup", "web"}).first, testing::Not(HasSubstr(web)));
  startSleeping("third");
  EXPECT_EQ(addressOf("third"), web);
}

TEST_F(ContainerNetworking, PublishedPortsAnswerOnLoopbackWhileTheContainerRuns) {
  const int tcpPort = testsupport::freeLocalPort();
  const int udpPort = testsupport::freeLocalPort();
  create("server", {"/bin/sh", "-c", "while true; do echo hello | nc -l -p 8080; done"},
         {"127.0.0.1:" + std::to_string(tcpPort) + ":8080",
          "127.0.0.1:" + std::to_string(udpPort) + ":9000/udp"});
  client.bootstrap("server", {}, {}).start();
  client.copyIn("server", NARVO_UDP_ECHO, "/bin/udp-echo", 0755, true);
  auto echo = client.createProcess("server", "udp-echo",
                                   ContainerResource::ProcessConfiguration(
                                       "/bin/udp-echo", {"9000"}, {"PATH=/bin"}, "/", false,
                                       ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}),
                                   {});
  echo.start();

  EXPECT_TRUE(eventually([&] { return readFromPort(tcpPort) == "hello\n"; }))
      << "the TCP port does not answer";
  EXPECT_TRUE(eventually([&] { return udpExchange(udpPort, "ping") == "echo:ping"; }))
      << "the UDP port does not answer";

  // A second container on the same host port fails to start, naming the port.
  create("clash", {"/bin/sleep", "1000"}, {"127.0.0.1:" + std::to_string(tcpPort) + ":80"});
  EXPECT_THAT(causeOf([&] { client.bootstrap("clash", {}, {}).start(); }),
              HasSubstr("127.0.0.1:" + std::to_string(tcpPort) + "/tcp"));
  EXPECT_EQ(client.get("clash").status, ContainerResource::RuntimeStatus::stopped);
  EXPECT_EQ(readFromPort(tcpPort), "hello\n") << "the first container lost its port";

  // Stopped, the container's ports are let go.
  client.stop("server", ContainerResource::ContainerStopOptions(0, "KILL"));
  EXPECT_EQ(readFromPort(tcpPort), "");
  EXPECT_EQ(udpExchange(udpPort, "ping"), "");
}

}  // namespace containernetworkingtests
