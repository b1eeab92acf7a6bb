// What the platform tells a runtime service about a container's networks,
// and what a container's start asks of the host side.
#include <gtest/gtest.h>

#include "VantrelError/VantrelError.h"
#include "apiserver/PlatformNetworking.h"

namespace {

using ContainerResource::Attachment;
using ContainerResource::NetworkMode;
using VantrelExtras::CIDRv4;

// Takes the subnet as both asked for and assigned, with the gateway worked out from the block, so
// configuration and status agree.
ContainerResource::NetworkResource network(const std::string& name, NetworkMode mode, const char* subnet) {
  const CIDRv4 block(subnet);
  return ContainerResource::NetworkResource(
      ContainerResource::NetworkConfiguration(name, mode, block, std::nullopt, {}, "container-network-vmnet",
                                              {}),
      ContainerResource::NetworkStatus(block, block.gateway(), std::nullopt));
}

// The attachments go into the snapshot beside its running state, while the published ports go into
// the configuration. A test can therefore describe a container that wants ports but has joined
// nothing.
ContainerResource::ContainerSnapshot container(std::vector<Attachment> attachments,
                                               std::vector<ContainerResource::PublishPort> ports = {}) {
  ContainerResource::ContainerConfiguration configuration(
      "web", ContainerResource::ImageDescription("narvo.test/busybox:latest", VantrelOCI::Descriptor{}),
      ContainerResource::ProcessConfiguration(
          "/bin/sh", {}, {}, "/", false, ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}));
  configuration.publishedPorts = std::move(ports);
  return ContainerResource::ContainerSnapshot(configuration, ContainerResource::RuntimeStatus::running,
                                              std::move(attachments), std::nullopt);
}

Attachment on(const std::string& network, const char* address) {
  const CIDRv4 cidr(address);
  return Attachment(network, "web", cidr, cidr.gateway(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

TEST(PlatformNetworkingTest, BootstrapRecordsCarryEachAttachmentAndItsNetworksMode) {
  const std::vector networks{network("default", NetworkMode::nat, "192.168.64.0/24"),
                             network("private", NetworkMode::hostOnly, "10.7.0.0/24")};
  // The attachments are given in another order than the networks, so a mode can come out right
  // only if networks are matched by name and not by position. No network called gone is passed in.
  const auto infos = apiserver::networkBootstrapInfos(
      container({on("private", "10.7.0.2/24"), on("default", "192.168.64.9/24"), on("gone", "10.8.0.2/24")}),
      networks);
  ASSERT_EQ(infos.size(), 3u);
  // The records are expected in the order of the attachments. The one for gone is still made, with
  // its address but without a mode.
  const struct {
    const char* address;
    std::optional<NetworkMode> mode;
  } expected[] = {
      {"10.7.0.2/24", NetworkMode::hostOnly}, {"192.168.64.9/24", NetworkMode::nat}, {"10.8.0.2/24", {}}};
  for (std::size_t index = 0; index < infos.size(); ++index) {
    EXPECT_EQ(infos[index].plugin, "container-network-vmnet");
    ASSERT_TRUE(infos[index].attachment);
    EXPECT_EQ(infos[index].attachment->ipv4Address().description(), expected[index].address);
    EXPECT_EQ(infos[index].mode, expected[index].mode) << expected[index].address;
  }
}

TEST(PlatformNetworkingTest, PublishedPortsNeedANetwork) {
  apiserver::GatewayDNS::Settings dns;
  // By socket convention port 0 stands for any free port, so the test does not depend on a fixed
  // one.
  dns.port = 0;
  apiserver::PlatformNetworking networking(dns, ContainerLog::Logger("platform-networking-test"));
  const auto isolated =
      container({}, {ContainerResource::PublishPort(VantrelExtras::IPAddress("127.0.0.1"), 8080, 80,
                                                    ContainerResource::PublishProtocol::tcp, 1)});
  try {
    networking.started(isolated);
    // Reached when started() returns without throwing, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "started without a network";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, "container web publishes ports but joins no network");
  }
  // Stopping a container whose start was refused must be accepted quietly; an exception here would
  // fail the test.
  networking.stopped(isolated);
}

}  // namespace
