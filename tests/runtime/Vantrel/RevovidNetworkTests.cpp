/*
 * Drives the network operations of revovid against a recording agent and then reads back the
 * requests that arrived. Each test makes its calls first and indexes the recorded list afterwards,
 * so the order of the calls decides which request is examined. Most checks are about absence:
 * whether an optional value that was not given is left unset in the message or sent as an empty
 * string.
 */
#include "AgentFixture.h"
#include "VantrelError/VantrelError.h"

namespace {

using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::IPv6Address;
using vantreltest::AgentFixture;
namespace proto = vantreltest::proto;

using RevovidNetwork = AgentFixture;

TEST_F(RevovidNetwork, LinkUpAndDown) {
  revovid.up("eth0", 1500u);
  // No MTU is given here, so the request must leave the field unset rather than carry 0.
  revovid.up("lo", std::nullopt);
  revovid.down("eth0");
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& withMtu = calls[0].as<proto::IpLinkSetRequest>();
  EXPECT_TRUE(withMtu.up());
  EXPECT_EQ(withMtu.mtu(), 1500u);
  // Presence is tested instead of the value, because an unset number also reads as 0.
  EXPECT_FALSE(calls[1].as<proto::IpLinkSetRequest>().has_mtu());
  const auto& down = calls[2].as<proto::IpLinkSetRequest>();
  EXPECT_FALSE(down.up());
  EXPECT_FALSE(down.has_mtu());
}

TEST_F(RevovidNetwork, AddressesAndRoutesAsText) {
  revovid.addressAdd("eth0", VantrelExtras::InterfaceAddress(CIDRv4("192.168.64.3/24")));
  revovid.addressAdd("eth0",
                     VantrelExtras::InterfaceAddress(CIDRv4("192.168.64.3/24"), CIDRv6("fd00::3/64")));
  revovid.routeAddLink("eth0",
                       VantrelExtras::LinkRoute(IPv4Address("10.0.0.1"), IPv4Address("192.168.64.3")));
  revovid.routeAddLink("eth0", VantrelExtras::LinkRoute(std::nullopt, std::nullopt,
                                                        IPv6Address("fe80::1%eth0"), IPv6Address("fd00::3")));
  revovid.routeAddDefault("eth0", VantrelExtras::DefaultRoute(std::nullopt, IPv6Address("fd00::1")));
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].as<proto::IpAddrAddRequest>().ipv4address(), "192.168.64.3/24");
  // The address was built from an IPv4 part alone, so the IPv6 field has to be absent, not empty.
  EXPECT_FALSE(calls[0].as<proto::IpAddrAddRequest>().has_ipv6address());
  EXPECT_EQ(calls[1].as<proto::IpAddrAddRequest>().ipv6address(), "fd00::3/64");

  const auto& v4 = calls[2].as<proto::IpRouteAddLinkRequest>();
  EXPECT_EQ(v4.dstipv4addr(), "10.0.0.1/32");
  EXPECT_EQ(v4.srcipv4addr(), "192.168.64.3");
  EXPECT_FALSE(v4.has_dstipv6addr() || v4.has_srcipv6addr());
  const auto& v6 = calls[3].as<proto::IpRouteAddLinkRequest>();
  // A missing IPv4 pair is sent as empty strings, unlike a missing IPv6 pair, which the previous
  // request leaves unset.
  EXPECT_EQ(v6.dstipv4addr(), "");
  EXPECT_EQ(v6.srcipv4addr(), "");
  // The zone stays in the text and the prefix follows it, giving %eth0/128.
  EXPECT_EQ(v6.dstipv6addr(), "fe80::1%eth0/128");
  EXPECT_EQ(v6.srcipv6addr(), "fd00::3");

  const auto& gateway = calls[4].as<proto::IpRouteAddDefaultRequest>();
  EXPECT_EQ(gateway.ipv4gateway(), "");
  EXPECT_EQ(gateway.ipv6gateway(), "fd00::1");
}

TEST_F(RevovidNetwork, ResolverSettingsAreCheckedBeforeSending) {
  Vantrel::DNS dns{{"1.1.1.1", "::1"}, "example.test", {"a.test", "b.test"}, {"ndots:2"}};
  revovid.configureDNS(dns, "/run/container/c/rootfs");
  const auto request = onlyRequest<proto::ConfigureDnsRequest>("ConfigureDns");
  EXPECT_EQ(request.location(), "/run/container/c/rootfs");
  EXPECT_EQ(std::vector<std::string>(request.nameservers().begin(), request.nameservers().end()),
            dns.nameservers);
  EXPECT_EQ(request.domain(), "example.test");
  EXPECT_EQ(request.searchdomains_size(), 2);
  EXPECT_EQ(request.options(0), "ndots:2");

  // The second name server is a host name, not an IP address, and that alone makes the whole
  // configuration invalid.
  Vantrel::DNS invalid{{"1.1.1.1", "resolver.test"}, std::nullopt, {}, {}};
  EXPECT_THROW(revovid.configureDNS(invalid, "/"), VantrelError);
  // The count is still 1 from the valid call above, which proves that the exception came before
  // anything was sent.
  EXPECT_EQ(agent.calls().size(), 1u);
}

TEST_F(RevovidNetwork, HostsTravelEntryByEntry) {
  Vantrel::Hosts hosts{{{"10.0.0.2", {"web", "web.test"}, "pinned"}, {"10.0.0.3", {}, std::nullopt}},
                       std::nullopt};
  revovid.configureHosts(hosts, "/run/container/c/rootfs");
  const auto request = onlyRequest<proto::ConfigureHostsRequest>("ConfigureHosts");
  EXPECT_FALSE(request.has_comment());
  // The second entry has no host names, yet it is sent and keeps its place.
  ASSERT_EQ(request.entries_size(), 2);
  EXPECT_EQ(request.entries(0).hostnames(1), "web.test");
  EXPECT_EQ(request.entries(0).comment(), "pinned");
  EXPECT_FALSE(request.entries(1).has_comment());
}

}  // namespace
