// How a container's records become its sandbox's settings: capabilities,
// root and shared memory mounts, published sockets, and the resolver and
// hosts files of the networks it joins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ContainerSetup.h"
#include "NetworkAttachments.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/Linux/Capabilities.h"

namespace {

using ContainerResource::Attachment;
using ContainerResource::ContainerConfiguration;
using ContainerResource::ProcessConfiguration;
using VantrelExtras::CIDRv4;
using VantrelExtras::IPv4Address;

// The smallest container the tests need: "web", running /bin/sh as user and group 0. Each test
// gets a fresh value and changes just the fields it is about.
ContainerConfiguration configuration() {
  return ContainerConfiguration(
      "web", ContainerResource::ImageDescription("narvo.test/busybox:latest", VantrelOCI::Descriptor{}),
      ProcessConfiguration("/bin/sh", {}, {}, "/", false, ProcessConfiguration::User::id(0, 0), {}, {}));
}

// Sorting makes the comparison independent of the order in a set. Duplicates are kept, so a
// capability listed twice still shows as a difference.
std::vector<std::string> names(const std::vector<VantrelOS::CapabilityName>& set) {
  std::vector<std::string> result;
  for (const auto& capability : set) result.push_back(capability.description());
  std::sort(result.begin(), result.end());
  return result;
}

// Looks at the effective set alone; the capability test compares the bounding and permitted sets
// with it separately.
bool holds(const Vantrel::LinuxCapabilities& capabilities, const char* name) {
  const VantrelOS::CapabilityName wanted(name);
  const auto& set = capabilities.effective;
  return std::find(set.begin(), set.end(), wanted) != set.end();
}

// Names are accepted in either case and with or without the CAP_ prefix. ALL works in both lists,
// and single names then adjust it: adding NET_RAW while dropping ALL leaves just CAP_NET_RAW, and
// adding ALL while dropping SYS_ADMIN leaves all but one.
TEST(ContainerSetupTest, CapabilitiesAddedAndDropped) {
  const auto defaults = runtimelinux::capabilitiesOf({}, {});
  EXPECT_EQ(defaults, Vantrel::LinuxCapabilities::defaultOCICapabilities());
  // Taken from the library's own list, so the ALL cases need no change when that list grows.
  const auto every = VantrelOS::CapabilityName::allCases().size();

  const struct {
    std::vector<std::string> add;
    std::vector<std::string> drop;
    std::vector<const char*> held;
    std::vector<const char*> notHeld;
    // The expected size of the effective set. The default set has 14 members, so one added and one
    // dropped gives 14 again, and one added alone gives 15.
    std::size_t count;
  } cases[] = {
      {{"net_admin"}, {"CAP_CHOWN"}, {"CAP_NET_ADMIN", "CAP_KILL"}, {"CAP_CHOWN"}, 14},
      {{"ALL"}, {}, {"CAP_SYS_ADMIN", "CAP_CHOWN"}, {}, every},
      {{"all"}, {"SYS_ADMIN"}, {"CAP_CHOWN"}, {"CAP_SYS_ADMIN"}, every - 1},
      {{"NET_RAW"}, {"ALL"}, {"CAP_NET_RAW"}, {"CAP_CHOWN", "CAP_KILL"}, 1},
      {{}, {"ALL"}, {}, {"CAP_KILL"}, 0},
      // Named in both lists: dropped.
      {{"NET_ADMIN"}, {"NET_ADMIN"}, {}, {"CAP_NET_ADMIN"}, 14},
      // Added twice, held once.
      {{"NET_ADMIN", "CAP_NET_ADMIN"}, {}, {"CAP_NET_ADMIN"}, {}, 15},
  };
  for (const auto& each : cases) {
    const auto result = runtimelinux::capabilitiesOf(each.add, each.drop);
    const auto label = ::testing::PrintToString(each.add) + " - " + ::testing::PrintToString(each.drop);
    EXPECT_EQ(result.effective.size(), each.count) << label;
    // A change has to reach the three sets alike; a name dropped from just one of them would show
    // here.
    EXPECT_EQ(names(result.bounding), names(result.effective)) << label;
    EXPECT_EQ(names(result.permitted), names(result.effective)) << label;
    // Both stay empty even when capabilities are added.
    EXPECT_TRUE(result.inheritable.empty() && result.ambient.empty()) << label;
    for (const auto* name : each.held) EXPECT_TRUE(holds(result, name)) << label << " lacks " << name;
    for (const auto* name : each.notHeld) EXPECT_FALSE(holds(result, name)) << label << " holds " << name;
  }
  // An unknown name is an error in either list and is not skipped, even in the drop list, where it
  // would change nothing.
  EXPECT_THROW(runtimelinux::capabilitiesOf({"CAP_FLY"}, {}), VantrelError);
  EXPECT_THROW(runtimelinux::capabilitiesOf({}, {"FLY"}), VantrelError);
}

TEST(ContainerSetupTest, ReadOnlyRootSharedMemorySizeAndPublishedSockets) {
  auto container = configuration();
  const auto root = ContainerResource::Filesystem::block("ext4", "/images/web.ext4", "/", {});
  // The root is writable unless the container asks otherwise; the same filesystem record gives
  // "ro" once readOnly is set.
  EXPECT_THAT(runtimelinux::rootMountOf(container, root).options, testing::Not(testing::Contains("ro")));
  container.readOnly = true;
  EXPECT_THAT(runtimelinux::rootMountOf(container, root).options, testing::Contains("ro"));

  container.shmSize = 1048576;
  const testsupport::TemporaryDirectory host;
  const auto hostSocket = (host.path() / "app.sock").string();
  container.publishedSockets.emplace_back("/run/app.sock", hostSocket, 0660);
  container.capAdd = {"NET_ADMIN"};
  Vantrel::LinuxContainer::Configuration settings;
  runtimelinux::configure(settings, container, {});
  // Collects every mount on /dev/shm and not just the first, so that a second one laid over it
  // would be noticed.
  std::vector<std::vector<std::string>> shm;
  for (const auto& mount : settings.mounts)
    if (mount.destination == "/dev/shm") shm.push_back(mount.options);
  ASSERT_EQ(shm.size(), 1u);
  // Exactly one size option may be present. With two, the size in force would depend on which the
  // mount takes last.
  EXPECT_EQ(std::count_if(shm[0].begin(), shm[0].end(), [](const auto& o) { return o.starts_with("size="); }),
            1);
  EXPECT_THAT(shm[0], testing::Contains("size=1048576"));

  ASSERT_EQ(settings.sockets.size(), 1u);
  // The socket goes out of the container: the source is the path inside it and the destination the
  // path on the host.
  EXPECT_EQ(settings.sockets[0].source, "/run/app.sock");
  EXPECT_EQ(settings.sockets[0].destination, hostSocket);
  EXPECT_EQ(settings.sockets[0].direction, Vantrel::UnixSocketConfiguration::Direction::outOf);
  EXPECT_EQ(settings.sockets[0].permissions, static_cast<std::filesystem::perms>(0660));
  EXPECT_TRUE(holds(settings.process.capabilities, "CAP_NET_ADMIN"));
}

// The owner enters as one more option of the share, next to "ro". It has to leave the list the
// guest mounts with and turn up as idmap=4321:4322 in the runtime options, from which shareOwner()
// reads the two numbers back in order.
TEST(ContainerSetupTest, AShareOwnerIsForTheHostAttachmentAndNotTheGuestsMount) {
  const testsupport::TemporaryDirectory host;
  const auto mount = runtimelinux::mountOf(ContainerResource::Filesystem::virtiofs(
      host.path().string(), "/home/ada", {"ro", Vantrel::shareOwnerOption(4321, 4322)}));
  EXPECT_EQ(mount.options, std::vector<std::string>{"ro"});
  EXPECT_EQ(mount.runtimeOptions(), Vantrel::Mount::RuntimeOptions::virtiofs({"idmap=4321:4322"}));
  EXPECT_EQ(mount.shareOwner(), std::make_pair(std::uint32_t(4321), std::uint32_t(4322)));
}

Attachment attachment(const std::string& network, const std::string& hostname, const char* address) {
  const CIDRv4 cidr(address);
  return Attachment(network, hostname, cidr, cidr.gateway(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

TEST(NetworkAttachmentsTest, ResolverAndHostsPointAtTheNetworks) {
  auto container = configuration();
  const std::vector<Attachment> attachments{attachment("default", "web.test.", "192.168.64.5/24"),
                                            attachment("backend", "web", "10.1.0.7/16")};
  // A container without a DNS configuration gets no resolver at all, which differs from one with
  // an empty configuration below.
  EXPECT_FALSE(runtimelinux::resolverOf(container, attachments).has_value()) << "resolution turned off";

  container.dns = ContainerConfiguration::DNSConfiguration({}, "test", {"test"}, {"ndots:1"});
  EXPECT_EQ(runtimelinux::resolverOf(container, attachments)->resolvConf(),
            "nameserver 192.168.64.1\ndomain test\nsearch test\noptions ndots:1\n");
  // Without networks there is no gateway to fall back on, so the nameserver line is left out and
  // the rest is kept.
  EXPECT_EQ(runtimelinux::resolverOf(container, {})->resolvConf(),
            "domain test\nsearch test\noptions ndots:1\n");
  // A configured nameserver replaces the gateway instead of joining it.
  container.dns = ContainerConfiguration::DNSConfiguration({"10.9.9.9"}, std::nullopt, {}, {});
  EXPECT_EQ(runtimelinux::resolverOf(container, attachments)->resolvConf(), "nameserver 10.9.9.9\n");

  const auto hosts = runtimelinux::hostsOf("web", attachments).hostsFile();
  // The final dot of "web.test." is removed and the short name "web" added after it. The second
  // hostname is already the short name, so it is written once.
  EXPECT_EQ(hosts, Vantrel::Hosts::defaultHosts.hostsFile() + "192.168.64.5 web.test web\n10.1.0.7 web\n");
}

TEST(NetworkAttachmentsTest, EveryBootstrapRecordCarriesTheAttachmentOfItsNetwork) {
  auto container = configuration();
  // The container joins one network, "default", so record 0 has to be for that network.
  container.networks.emplace_back("default", ContainerResource::AttachmentOptions("web", std::nullopt, 1500));
  const auto on = [](const char* network) {
    return RuntimeClient::NetworkBootstrapInfo("container-network-vmnet",
                                               attachment(network, "web", "192.168.64.5/24"));
  };
  EXPECT_EQ(runtimelinux::attachmentsOf({on("default")}, container).at(0).ipv4Address().description(),
            "192.168.64.5/24");
  const struct {
    std::vector<RuntimeClient::NetworkBootstrapInfo> records;
    const char* message;
  } refused[] = {
      {{RuntimeClient::NetworkBootstrapInfo("container-network-vmnet")},
       "network bootstrap record 0 carries no attachment"},
      {{on("backend")}, "network bootstrap record 0 is for network backend, not default"},
  };
  // ADD_FAILURE does not throw, so a call that is wrongly accepted is reported there and the
  // handler is not entered.
  for (const auto& each : refused) {
    try {
      runtimelinux::attachmentsOf(each.records, container);
      ADD_FAILURE() << each.message;
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, each.message);
    }
  }
}

}  // namespace
