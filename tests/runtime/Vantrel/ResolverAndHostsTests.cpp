/*
 * Checks the exact text that DNS and Hosts values render to, which name servers validate accepts
 * and what goes into the agent's hosts request. The rendering tests compare whole strings, so the
 * order of lines, inner and trailing spaces and the last newline all count. The remaining tests
 * cover the set operations of StatCategory and the difference between a statistic that is absent
 * and one that is empty. They work on values in memory and share no state.
 */
#include <gtest/gtest.h>

#include "Vantrel/ContainerStatistics.h"
#include "Vantrel/DNS.h"
#include "Vantrel/Hosts.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "VantrelError/VantrelError.h"

namespace {

using Vantrel::DNS;
using Vantrel::Hosts;
using Vantrel::StatCategory;

TEST(ResolverFile, RenderedLineByLine) {
  struct Case {
    DNS dns;
    std::string text;
  };
  // The fields are name servers, domain, search list and options. Empty lists write no line, and
  // neither does an absent domain, but a domain that is present and empty still writes "domain "
  // with its trailing space. Each name server gets a line of its own, while search and options put
  // all their values on one.
  const Case cases[] = {
      {{DNS::defaultNameservers, std::nullopt, {}, {}}, "nameserver 1.1.1.1\n"},
      {{}, ""},
      {{{"1.1.1.1", "::1"}, "", {"a.test", "b.test"}, {"ndots:2", "rotate"}},
       "nameserver 1.1.1.1\nnameserver ::1\ndomain \nsearch a.test b.test\noptions ndots:2 rotate\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dns.resolvConf(), c.text);
}

TEST(ResolverFile, ValidateQuotesTheFirstBadNameserver) {
  EXPECT_NO_THROW((DNS{{"1.1.1.1", "::1"}, std::nullopt, {}, {}}.validate()));
  EXPECT_NO_THROW(DNS().validate());
  try {
    // Two entries are bad, and the error names only the first, so checking goes in list order and
    // stops there.
    DNS{{"1.1.1.1", "resolver.test", "also bad"}, std::nullopt, {}, {}}.validate();
    FAIL();
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, "nameserver 'resolver.test' is not a valid IPv4 or IPv6 address");
  }
}

TEST(ResolverFile, ValidateTakesIPv4OrIPv6TextOnly) {
  struct Case {
    std::string nameserver;
    bool valid;
  };
  // A zone suffix such as %eth0 and an IPv4 address embedded in IPv6 are accepted. Anything around
  // a plain address is refused, be it a trailing space or a /32 prefix length, and so are
  // three-part addresses and parts above 255 such as 256.
  const Case cases[] = {
      {"10.0.0.1", true},     {"::1", true},       {"fe80::1%eth0", true},  {"::ffff:192.0.2.1", true},
      {"2001:db8::53", true}, {"1.1.1", false},    {"1.1.1.256", false},    {"", false},
      {"1.1.1.1 ", false},    {"dns.test", false}, {"2001:db8:::1", false}, {"1.1.1.1/32", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameserver);
    // Only the name servers are checked.
    const DNS dns{{c.nameserver}, "not checked", {"x y"}, {"?"}};
    if (c.valid) {
      EXPECT_NO_THROW(dns.validate());
      continue;
    }
    try {
      dns.validate();
      ADD_FAILURE() << "accepted";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, "nameserver '" + c.nameserver + "' is not a valid IPv4 or IPv6 address");
    }
  }
}

TEST(HostsFile, EntryLines) {
  // A comment is written as " # ", the text and one more space, so the line ends in a space.
  // Without host names it follows the address directly.
  EXPECT_EQ((Hosts::Entry{"10.0.0.2", {}, "only a comment"}.rendered()), "10.0.0.2 # only a comment ");
  EXPECT_EQ(Hosts::Entry::localHostIPV6("loopback").rendered(),
            "::1 localhost ip6-localhost ip6-loopback # loopback ");
  EXPECT_EQ(Hosts::Entry::ipv6MulticastPrefix().rendered(), "ff00:: ip6-mcastprefix");
  EXPECT_EQ((Hosts::Entry{"", {}, std::nullopt}.rendered()), "");
  // An entry with no address, names or comment still takes up a line: two of them give two
  // newlines.
  EXPECT_EQ((Hosts{{{"", {}, std::nullopt}, {"", {}, std::nullopt}}, std::nullopt}.hostsFile()), "\n\n");
}

TEST(HostsFile, RenderedLineByLine) {
  struct Case {
    Hosts hosts;
    std::string text;
  };
  // Every line ends in a newline, and a file with no lines at all is still one newline. The file's
  // comment comes out as "# " and its text. An entry comment that is present but empty keeps its
  // mark and both spaces, giving "#  ", whereas an absent one adds nothing.
  const Case cases[] = {
      {Hosts::defaultHosts,
       "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\nfe00:: ip6-localnet\n"
       "ff00:: ip6-mcastprefix\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n"},
      {{}, "\n"},
      {{{}, "made by narvo"}, "# made by narvo\n"},
      {{{{"10.0.0.2", {}, std::nullopt}, {"10.0.0.3", {"db"}, "pinned"}, {"10.0.0.4", {"x"}, ""}},
        std::nullopt},
       "10.0.0.2\n10.0.0.3 db # pinned \n10.0.0.4 x #  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hosts.hostsFile(), c.text);
}

TEST(HostsFile, AgentRequestKeepsCommentsOnlyWhenPresent) {
  const Hosts hosts{{{"10.0.0.2", {"a", "b"}, std::nullopt}, Hosts::Entry::ipv6AllNodes("n")}, "file"};
  const auto request = hosts.toAgentHostsRequest("/run/container/c/rootfs");
  EXPECT_EQ(request.location(), "/run/container/c/rootfs");
  EXPECT_EQ(request.comment(), "file");
  ASSERT_EQ(request.entries_size(), 2);
  // An absent comment stays unset in the message, so the receiver can tell it from an empty one.
  // The last check asks the same of the comment for the whole file.
  EXPECT_FALSE(request.entries(0).has_comment());
  EXPECT_EQ(request.entries(0).hostnames_size(), 2);
  EXPECT_EQ(request.entries(1).ipaddress(), "ff02::1");
  EXPECT_EQ(request.entries(1).comment(), "n");
  EXPECT_FALSE(Hosts().toAgentHostsRequest("/").has_comment());
}

TEST(StatCategory, ABitSet) {
  EXPECT_EQ(StatCategory::all,
            (StatCategory{StatCategory::process, StatCategory::memory, StatCategory::cpu,
                          StatCategory::blockIO, StatCategory::network, StatCategory::memoryEvents}));
  // The value 63 is the six lowest bits, 1 + 2 + 4 + 8 + 16 + 32, to match the six categories
  // joined above.
  EXPECT_EQ(StatCategory::all.rawValue(), 63);
  EXPECT_TRUE(StatCategory{}.isEmpty());
  // The next bit up belongs to no named category. It is kept as given, not masked away.
  const StatCategory unknown(64);
  EXPECT_EQ(unknown.rawValue(), 64);
  EXPECT_FALSE(unknown.contains(StatCategory::process));
  auto some = StatCategory{StatCategory::cpu, StatCategory::memory};
  EXPECT_TRUE(some.isSubset(StatCategory::all));
  EXPECT_TRUE(StatCategory::all.isSuperset(some));
  EXPECT_TRUE(some.isDisjoint(StatCategory::network));
  // A set is contained only if all its members are: cpu is in some, network is not, so the answer
  // is false.
  EXPECT_FALSE(some.contains(StatCategory{StatCategory::cpu, StatCategory::network}));
  EXPECT_EQ(some.subtracting(StatCategory::cpu), StatCategory::memory);
  // Members found in just one of the sets remain: {cpu, memory} against {cpu, network} drops cpu
  // and leaves memory and network.
  EXPECT_EQ(some.symmetricDifference(StatCategory::cpu.unionWith(StatCategory::network)),
            (StatCategory{StatCategory::memory, StatCategory::network}));
  EXPECT_EQ(some.intersection(StatCategory::memory), StatCategory::memory);
  some.remove(StatCategory::cpu);
  some.insert(StatCategory::process);
  EXPECT_EQ(some, (StatCategory{StatCategory::memory, StatCategory::process}));
}

TEST(ContainerStatistics, OnlyAnIdMeansNothingReported) {
  Vantrel::ContainerStatistics statistics;
  statistics.id = "c";
  EXPECT_FALSE(statistics.process || statistics.memory || statistics.cpu || statistics.blockIO ||
               statistics.networks || statistics.memoryEvents);
  auto withEmptyNetworks = statistics;
  // The list of networks now exists but holds nothing. That has to differ from never having been
  // reported, so equality looks at presence as well as content.
  withEmptyNetworks.networks.emplace();
  EXPECT_NE(withEmptyNetworks, statistics);
}

}  // namespace
