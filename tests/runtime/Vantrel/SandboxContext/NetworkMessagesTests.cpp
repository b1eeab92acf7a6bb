/*
 * These tests fix the wire form of the messages that configure links, addresses, routes, the
 * resolver and the hosts file. Encode rows build a message in a lambda and state its text form and
 * bytes; decode rows go from bytes to text and back to bytes. The rows are plain data until the
 * loop at the end of a test passes them to sandboxwire. Many of them come in pairs that show which
 * fields record that they were set and which vanish when they hold their default.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

TEST(NetworkMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"loopback up without an MTU", "IpLinkSetRequest",
       [] {
         // The MTU is never set, so there is no field 3 (tag 18) at all, which a reader can tell
         // apart from an MTU of 0.
         IpLinkSetRequest m;
         m.set_interface("lo");
         m.set_up(true);
         return m.SerializeAsString();
       },
       R"(interface: "lo" up: true)", "0a 02 'lo' 10 01"},
      {"loopback down: the name alone", "IpLinkSetRequest",
       [] {
         // up has no presence of its own: false is its default and is left out, so "down" and "up
         // not mentioned" are the same bytes.
         IpLinkSetRequest m;
         m.set_interface("lo");
         return m.SerializeAsString();
       },
       R"(interface: "lo")", "0a 02 'lo'"},
      {"up with MTU 1500", "IpLinkSetRequest",
       [] {
         IpLinkSetRequest m;
         m.set_interface("eth0");
         m.set_up(true);
         // 1500 is 11 * 128 + 92. The low part 92 (5c) goes first with the continuation bit,
         // giving dc, and 11 follows as 0b.
         m.set_mtu(1500);
         return m.SerializeAsString();
       },
       R"(interface: "eth0" up: true mtu: 1500)", "0a 04 'eth0' 10 01 18 dc 0b"},
      {"MTU 0 is written", "IpLinkSetRequest",
       [] {
         IpLinkSetRequest m;
         m.set_interface("eth0");
         // Unlike up, mtu records that it was set, so the 0 is written as 18 00.
         m.set_mtu(0);
         return m.SerializeAsString();
       },
       R"(interface: "eth0" mtu: 0)", "0a 04 'eth0' 18 00"},
      {"both addresses", "IpAddrAddRequest",
       [] {
         IpAddrAddRequest m;
         m.set_interface("eth0");
         m.set_ipv4address("192.168.64.2/24");
         m.set_ipv6address("fd00::2/64");
         return m.SerializeAsString();
       },
       R"(interface: "eth0" ipv4Address: "192.168.64.2/24" ipv6Address: "fd00::2/64")",
       "0a 04 'eth0' 12 0f '192.168.64.2/24' 1a 0a 'fd00::2/64'"},
      {"empty IPv4 not written, empty IPv6 present", "IpAddrAddRequest",
       [] {
         IpAddrAddRequest m;
         m.set_interface("eth0");
         // Both addresses get the same empty string but differ on the wire: the IPv4 field drops
         // its default, while the IPv6 field tracks presence and is written as 1a 00. Changing
         // either field's presence in the schema would break this row.
         m.set_ipv4address("");
         m.set_ipv6address("");
         return m.SerializeAsString();
       },
       R"(interface: "eth0" ipv6Address: "")", "0a 04 'eth0' 1a 00"},
      {"link route with both families", "IpRouteAddLinkRequest",
       [] {
         IpRouteAddLinkRequest m;
         m.set_interface("eth0");
         m.set_dstipv4addr("192.168.1.1/32");
         m.set_srcipv4addr("10.0.0.2");
         m.set_dstipv6addr("fd00::1/128");
         m.set_srcipv6addr("fd00::2");
         return m.SerializeAsString();
       },
       R"(interface: "eth0" dstIpv4Addr: "192.168.1.1/32" srcIpv4Addr: "10.0.0.2" dstIpv6Addr: "fd00::1/128"
          srcIpv6Addr: "fd00::2")",
       "0a 04 'eth0' 12 0e '192.168.1.1/32' 1a 08 '10.0.0.2' 22 0b 'fd00::1/128' 2a 07 'fd00::2'"},
      {"default route without gateways: the interface alone", "IpRouteAddDefaultRequest",
       [] {
         IpRouteAddDefaultRequest m;
         m.set_interface("eth0");
         return m.SerializeAsString();
       },
       R"(interface: "eth0")", "0a 04 'eth0'"},
      {"default route with both gateways", "IpRouteAddDefaultRequest",
       [] {
         IpRouteAddDefaultRequest m;
         m.set_interface("eth0");
         m.set_ipv4gateway("10.0.0.1");
         // The zone after the percent sign is ordinary text in the field and counts towards its
         // length of 12 (0c).
         m.set_ipv6gateway("fe80::1%eth0");
         return m.SerializeAsString();
       },
       R"(interface: "eth0" ipv4Gateway: "10.0.0.1" ipv6Gateway: "fe80::1%eth0")",
       "0a 04 'eth0' 12 08 '10.0.0.1' 1a 0c 'fe80::1%eth0'"},
      {"resolver with nothing but its location", "ConfigureDnsRequest",
       [] {
         ConfigureDnsRequest m;
         m.set_location("/run/container/c1/rootfs");
         return m.SerializeAsString();
       },
       R"(location: "/run/container/c1/rootfs")", "0a 18 '/run/container/c1/rootfs'"},
      {"resolver with every list, in order", "ConfigureDnsRequest",
       [] {
         ConfigureDnsRequest m;
         m.set_location("/r");
         // A list of strings repeats its tag for every element, so the two nameservers appear as
         // 12 07 and 12 03, in the order they were added.
         m.add_nameservers("1.1.1.1");
         m.add_nameservers("::1");
         m.set_domain("example.com");
         m.add_searchdomains("a.example");
         m.add_searchdomains("b");
         m.add_options("ndots:2");
         m.add_options("edns0");
         return m.SerializeAsString();
       },
       R"(location: "/r" nameservers: "1.1.1.1" nameservers: "::1" domain: "example.com"
          searchDomains: "a.example" searchDomains: "b" options: "ndots:2" options: "edns0")",
       "0a 02 '/r' 12 07 '1.1.1.1' 12 03 '::1' 1a 0b 'example.com' 22 09 'a.example' 22 01 'b' "
       "2a 07 'ndots:2' 2a 05 'edns0'"},
      {"an empty domain, present", "ConfigureDnsRequest",
       [] {
         ConfigureDnsRequest m;
         m.set_location("/r");
         // An empty domain that was set is written as 1a 00, which keeps it distinct from the
         // resolver case above that sets no domain.
         m.set_domain("");
         return m.SerializeAsString();
       },
       R"(location: "/r" domain: "")", "0a 02 '/r' 1a 00"},
      {"hosts: two entries and a comment", "ConfigureHostsRequest",
       [] {
         ConfigureHostsRequest m;
         m.set_location("/r");
         // The returned pointer refers to an entry owned by m, so it is filled in place and not
         // freed. The entry takes 32 bytes (20 in hex): 11 for the address, 11 for the name and 10
         // for the comment, each including its tag and length.
         auto* loopback = m.add_entries();
         loopback->set_ipaddress("127.0.0.1");
         loopback->add_hostnames("localhost");
         loopback->set_comment("loopback");
         m.add_entries()->set_ipaddress("10.0.0.5");
         // The comment of the whole file and that of an entry both use tag 1a; only the nesting
         // tells them apart.
         m.set_comment("generated");
         return m.SerializeAsString();
       },
       R"(location: "/r" entries { ipAddress: "127.0.0.1" hostnames: "localhost" comment: "loopback" }
          entries { ipAddress: "10.0.0.5" } comment: "generated")",
       "0a 02 '/r' 12 20 0a 09 '127.0.0.1' 12 09 'localhost' 1a 08 'loopback' 12 0a 0a 08 '10.0.0.5' "
       "1a 09 'generated'"},
      {"hosts entry with names in order and an empty comment", "ConfigureHostsRequest.HostsEntry",
       [] {
         ConfigureHostsRequest::HostsEntry m;
         m.set_ipaddress("::1");
         // The names are added out of alphabetical order on purpose, since a sorted output would
         // otherwise look the same.
         m.add_hostnames("b");
         m.add_hostnames("a");
         m.set_comment("");
         return m.SerializeAsString();
       },
       R"(ipAddress: "::1" hostnames: "b" hostnames: "a" comment: "")",
       "0a 03 '::1' 12 01 'b' 12 01 'a' 1a 00"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

TEST(NetworkMessages, DecodeAsProtocDoes) {
  // Output follows field numbers, not input order. In the first row the undefined field 4 (tag 22)
  // arrives before field 2 and is written back after it; in the second, the location arrives
  // between two nameservers and moves to the front while they keep their order. The response rows
  // send field 1 as a varint to show that data the type does not define survives.
  const std::vector<DecodeCase> cases = {
      {"an undefined field is kept and written after the known ones", "IpAddrAddRequest",
       "0a 04 'eth0' 22 01 'x' 12 01 'y'", R"(interface: "eth0" ipv4Address: "y" 4: "x")",
       "0a 04 'eth0' 12 01 'y' 22 01 'x'"},
      {"list elements appended in the order read", "ConfigureDnsRequest", "12 01 'a' 0a 01 '/' 12 01 'b'",
       R"(location: "/" nameservers: "a" nameservers: "b")", "0a 01 '/' 12 01 'a' 12 01 'b'"},
      {"responses keep what they are sent", "IpLinkSetResponse", "08 01", "1: 1", "08 01"},
      {"address response", "IpAddrAddResponse", "08 01", "1: 1", "08 01"},
      {"link route response", "IpRouteAddLinkResponse", "08 01", "1: 1", "08 01"},
      {"default route response", "IpRouteAddDefaultResponse", "08 01", "1: 1", "08 01"},
      {"resolver response", "ConfigureDnsResponse", "08 01", "1: 1", "08 01"},
      {"hosts response", "ConfigureHostsResponse", "08 01", "1: 1", "08 01"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
