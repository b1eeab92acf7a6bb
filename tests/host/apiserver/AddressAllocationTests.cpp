// The addresses new containers get: the lowest free one of each network's
// subnet, never the network's own, its gateway's or its broadcast address,
// nor one a stored container holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "APIServerTesting.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/AddressAllocation.h"

// A named namespace: the test executable may be compiled as one unit with
// the network service tests, whose `network` helper differs.
namespace addressallocationtests {

using apiserver::allocateAttachments;
using apiservertest::errorOf;
using ContainerResource::Attachment;
using ContainerResource::AttachmentConfiguration;
using ContainerResource::ContainerSnapshot;
using ContainerResource::NetworkResource;
using VantrelExtras::CIDRv4;
using VantrelExtras::IPv4Address;

// Configuration and status get the same subnet, while the gateway is free to choose, so that a
// case can place it at the end of the range.
NetworkResource network(const std::string& name, const std::string& subnet, const std::string& gateway) {
  return NetworkResource(
      ContainerResource::NetworkConfiguration(name, ContainerResource::NetworkMode::nat, CIDRv4(subnet),
                                              std::nullopt, {}, "container-network-vmnet", {}),
      ContainerResource::NetworkStatus(CIDRv4(subnet), IPv4Address(gateway), std::nullopt));
}

// A stored container holding `addresses` on network `name`.
ContainerSnapshot holding(const std::string& id, const std::string& name,
                          const std::vector<std::string>& addresses) {
  // The snapshot is of a stopped container, so these tests also show that an address stays taken
  // while its holder is not running.
  auto snapshot = apiservertest::containerSnapshot(id);
  for (const auto& address : addresses)
    snapshot.networks.emplace_back(name, id, CIDRv4(address), IPv4Address("0.0.0.0"), std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt);
  return snapshot;
}

// The texts include the prefix length, so a comparison covers the subnet's size as well as the
// address.
std::vector<std::string> addresses(const std::vector<Attachment>& attachments) {
  std::vector<std::string> texts;
  for (const auto& attachment : attachments) texts.push_back(attachment.ipv4Address().description());
  return texts;
}

TEST(AddressAllocation, TakesTheLowestFreeAddressOfEachNetwork) {
  const std::vector<NetworkResource> networks{network("default", "192.168.64.0/24", "192.168.64.1"),
                                              network("other", "10.9.0.0/29", "10.9.0.6")};
  struct Case {
    std::string name;
    std::vector<std::string> wanted;
    std::vector<ContainerSnapshot> existing;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"the gateway is skipped", {"default"}, {}, {"192.168.64.2/24"}},
      {"a gateway at the end is skipped too",
       {"other"},
       {holding("a", "other", {"10.9.0.1/29", "10.9.0.2/29", "10.9.0.3/29", "10.9.0.4/29"})},
       {"10.9.0.5/29"}},
      {"held addresses are skipped, a gap is filled",
       {"default"},
       {holding("a", "default", {"192.168.64.2/24", "192.168.64.4/24"})},
       {"192.168.64.3/24"}},
      {"another network's holdings do not count",
       {"other"},
       {holding("a", "default", {"10.9.0.1/29"})},
       {"10.9.0.1/29"}},
      {"two attachments of one call differ",
       {"default", "default"},
       {},
       {"192.168.64.2/24", "192.168.64.3/24"}},
      {"each network on its own", {"default", "other"}, {}, {"192.168.64.2/24", "10.9.0.1/29"}},
  };
  for (const auto& test : cases) {
    std::vector<AttachmentConfiguration> configurations;
    for (const auto& name : test.wanted) configurations.push_back(apiservertest::attachment(name, "host"));
    // Addresses in use are known only from the containers passed in and the picks of the same
    // call. Nothing carries over between cases: the first and the last both get 192.168.64.2.
    const auto attachments = allocateAttachments(configurations, networks, test.existing);
    EXPECT_EQ(addresses(attachments), test.expected) << test.name;
    for (std::size_t index = 0; index < attachments.size(); ++index) {
      // Attachments come back in the order they were asked for, so the name at the same index
      // tells which network's gateway to expect.
      const auto& network = networks[test.wanted[index] == "default" ? 0 : 1];
      EXPECT_EQ(attachments[index].ipv4Gateway().value, network.status().ipv4Gateway().value) << test.name;
      EXPECT_EQ(attachments[index].hostname(), "host") << test.name;
      // The MTU is the one that the attachment helper puts into the options; it must pass through
      // unchanged, like the host name.
      EXPECT_EQ(attachments[index].mtu(), 1280u) << test.name;
    }
  }
}

TEST(AddressAllocation, RefusesAnUnknownNetworkAndAFullSubnet) {
  // A /30 has four addresses: .0 is the network's, .1 the gateway's and .3 the broadcast address,
  // which leaves .2.
  const std::vector<NetworkResource> networks{network("tiny", "10.9.0.0/30", "10.9.0.1")};
  EXPECT_EQ(errorOf([&] { allocateAttachments({apiservertest::attachment("missing", "h")}, networks, {}); }),
            "notFound: \"network missing not found\"");
  // A /30 has one address besides its gateway: the second container gets none.
  const auto first = allocateAttachments({apiservertest::attachment("tiny", "h")}, networks, {});
  EXPECT_EQ(addresses(first), std::vector<std::string>{"10.9.0.2/30"});
  // The first call stored nothing, so the second learns that .2 is taken only through the
  // container passed here. The message must name both the network and its subnet.
  EXPECT_EQ(errorOf([&] {
              allocateAttachments({apiservertest::attachment("tiny", "h")}, networks,
                                  {holding("a", "tiny", {"10.9.0.2/30"})});
            }),
            "invalidState: \"network tiny has no free address left in 10.9.0.0/30\"");
}

}  // namespace addressallocationtests
