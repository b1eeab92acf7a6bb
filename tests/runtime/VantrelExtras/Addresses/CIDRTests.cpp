/*
 * Tests prefix lengths, IPv4 and IPv6 address blocks, and the CIDR type that holds either family.
 * Tables of text go through the constructors, and the printed result or the exact error is
 * compared; blocks are also built from an address with a prefix and from a lowest and highest
 * address. A block keeps the address it was given, host bits included, and works out its bounds
 * from the prefix. The single-family types report a bad address as AddressError and a bad block as
 * CIDRError, while CIDR reports CIDRError for both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "VantrelExtras/CIDR.h"

using namespace VantrelExtras;

namespace {

TEST(PrefixTest, MasksAndConstruction) {
  struct Row {
    unsigned length;
    std::uint32_t prefix32;
    UInt128 prefix128;
  };
  // For a 128-bit mask the shift is 128 minus the length, so 24 gives 104 and 33 gives 95. The
  // 32-bit mask stays full from 32 upwards.
  const UInt128 all = ~UInt128(0);
  const std::vector<Row> rows = {
      {0, 0, 0},
      {1, 0x80000000u, UInt128(1) << 127},
      {24, 0xFFFFFF00u, all << 104},
      {31, 0xFFFFFFFEu, all << 97},
      {32, 0xFFFFFFFFu, all << 96},
      {33, 0xFFFFFFFFu, all << 95},
      {64, 0xFFFFFFFFu, all << 64},
      {127, 0xFFFFFFFFu, all << 1},
      {128, 0xFFFFFFFFu, all},
      {200, 0xFFFFFFFFu, all},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    // The constructor takes a length without a range check, so 200 is kept and both masks are
    // full; make, ipv4 and ipv6 below are the checked ways.
    Prefix p(static_cast<std::uint8_t>(r.length));
    EXPECT_EQ(p.prefixMask32(), r.prefix32);
    EXPECT_EQ(p.suffixMask32(), ~r.prefix32);
    EXPECT_TRUE(p.prefixMask128() == r.prefix128);
    EXPECT_TRUE(p.suffixMask128() == ~r.prefix128);
    EXPECT_EQ(p.description(), std::to_string(r.length));
  }
  EXPECT_EQ(Prefix::make(128)->length, 128);
  EXPECT_FALSE(Prefix::make(129));
  EXPECT_EQ(Prefix::ipv4(32)->length, 32);
  EXPECT_FALSE(Prefix::ipv4(33));
  EXPECT_EQ(Prefix::ipv6(128)->length, 128);
  EXPECT_FALSE(Prefix::ipv6(129));
}

struct BlockCase {
  std::string text;
  std::string printed;         // empty: an error is expected
  std::string errorCIDR = {};  // the invalidCIDR text, or empty for an AddressError
};

TEST(CIDRv4Test, ParsesBlockText) {
  // Empty pieces between slashes are dropped, and the host part is kept rather than masked. A
  // length that parses is reported as a number, so /064 comes back as /64, while text such as x is
  // reported as written.
  const std::vector<BlockCase> cases = {
      {"10.0.0.0/24", "10.0.0.0/24"},
      {"192.168.64.2/24", "192.168.64.2/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0//24", "10.0.0.0/24"},
      {"/10.0.0.0/24", "10.0.0.0/24"},
      {"10.0.0.0/+24", "10.0.0.0/24"},
      {"10.0.0.0/024", "10.0.0.0/24"},
      {"10.0.0.0/33", "", "10.0.0.0/33"},
      {"10.0.0.0/064", "", "10.0.0.0/64"},
      {"10.0.0.0/128", "", "10.0.0.0/128"},
      {"10.0.0.0/129", "", "10.0.0.0/129"},
      {"10.0.0.0/200", "", "10.0.0.0/200"},
      {"10.0.0.0/256", "", "10.0.0.0/256"},
      {"10.0.0.0/-1", "", "10.0.0.0/-1"},
      {"10.0.0.0/x", "", "10.0.0.0/x"},
      {"10.0.0.0/ 24", "", "10.0.0.0/ 24"},
      {"10.0.0.0", "", "10.0.0.0"},
      {"10.0.0.0/24/1", "", "10.0.0.0/24/1"},
      {"", "", ""},
      {"10.0.0.256/24", ""},
      {"fd00::/64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.printed.empty()) {
      EXPECT_EQ(CIDRv4(c.text).description(), c.printed);
      continue;
    }
    try {
      CIDRv4 block(c.text);
      ADD_FAILURE() << "parsed as " << block.description();
    } catch (const CIDRError& e) {
      // Only the empty text may pair an empty errorCIDR with a CIDRError, because there the
      // reported text is itself empty.
      EXPECT_FALSE(c.errorCIDR.empty() && c.text != "")
          << "expected an AddressError, got " << e.description();
      EXPECT_EQ(e, CIDRError::invalidCIDR(c.errorCIDR));
    } catch (const AddressError& e) {
      EXPECT_TRUE(c.errorCIDR.empty()) << "expected invalidCIDR, got " << e.description();
    }
  }
}

TEST(CIDRv4Test, BoundsGatewayAndMembership) {
  struct Row {
    std::string block, lower, upper, gateway;
  };
  const std::vector<Row> rows = {
      {"10.0.0.0/24", "10.0.0.0", "10.0.0.255", "10.0.0.1"},
      {"192.168.64.7/24", "192.168.64.0", "192.168.64.255", "192.168.64.1"},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", "0.0.0.1"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3", "10.1.2.4"},  // just outside the block
      {"172.16.5.4/12", "172.16.0.0", "172.31.255.255", "172.16.0.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.block);
    CIDRv4 block(r.block);
    EXPECT_EQ(block.lower().description(), r.lower);
    EXPECT_EQ(block.upper().description(), r.upper);
    EXPECT_EQ(block.gateway().description(), r.gateway);
  }
  EXPECT_EQ(CIDRv4("192.168.64.2/24").address, IPv4Address("192.168.64.2"));
  EXPECT_TRUE(CIDRv4("192.168.64.2/24").contains(IPv4Address("192.168.64.200")));
  EXPECT_FALSE(CIDRv4("192.168.64.2/24").contains(IPv4Address("192.168.65.1")));
  EXPECT_TRUE(CIDRv4("0.0.0.0/0").contains(IPv4Address("255.255.255.255")));
  EXPECT_TRUE(CIDRv4("10.0.0.5/32").contains(IPv4Address("10.0.0.5")));
  EXPECT_FALSE(CIDRv4("10.0.0.5/32").contains(IPv4Address("10.0.0.4")));
  // The one block whose gateway does not exist reports it instead of wrapping to 0.0.0.0.
  EXPECT_EQ(CIDRv4("255.255.255.255/32").upper().description(), "255.255.255.255");
  EXPECT_THROW(CIDRv4("255.255.255.255/32").gateway(), CIDRError);
}

TEST(CIDRv4Test, SmallestCoveringBlock) {
  struct Row {
    std::string lower, upper, block;
  };
  const std::vector<Row> rows = {
      {"10.0.0.1", "10.0.0.2", "10.0.0.0/30"},       {"10.0.0.255", "10.0.1.0", "10.0.0.0/23"},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7/32"},       {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"127.255.255.255", "128.0.0.0", "0.0.0.0/0"}, {"192.168.0.0", "192.168.0.255", "192.168.0.0/24"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lower + " " + r.upper);
    EXPECT_EQ(CIDRv4(IPv4Address(r.lower), IPv4Address(r.upper)).description(), r.block);
  }
  // The ends are not swapped into order, and the error names them as given.
  try {
    CIDRv4(IPv4Address("10.0.0.2"), IPv4Address("10.0.0.1"));
    ADD_FAILURE() << "reversed range accepted";
  } catch (const CIDRError& e) {
    EXPECT_EQ(e, CIDRError::invalidAddressRange("10.0.0.2", "10.0.0.1"));
  }
  try {
    // Prefix(33) itself can be made, so the limit for IPv4 has to be enforced by the block.
    CIDRv4(IPv4Address("10.0.0.0"), Prefix(33));
    ADD_FAILURE() << "length 33 accepted";
  } catch (const CIDRError& e) {
    EXPECT_EQ(e, CIDRError::invalidCIDR("10.0.0.0/33"));
  }
}

TEST(CIDRv6Test, ParsesBoundsAndMembership) {
  // The zone stays with the block and its upper bound, while the lower bound comes without one.
  CIDRv6 block("fe80::1%en0/64");
  EXPECT_EQ(block.description(), "fe80::1%en0/64");
  EXPECT_EQ(block.lower(), IPv6Address("fe80::"));
  EXPECT_FALSE(block.lower().zone);
  EXPECT_EQ(block.upper().description(), "fe80::ffff:ffff:ffff:ffff%en0");

  struct Member {
    std::string block, address;
    bool contained;
  };
  // Zones must match exactly, including when only one side has one. fd00:0:0:1::1 fails on the
  // number alone, since its fourth group belongs to the 64 prefix bits.
  const std::vector<Member> members = {
      {"fd00::/64", "fd00::1234", true},
      {"fd00::/64", "fd00:0:0:1::1", false},
      {"fd00::/64", "fd00::1%en0", false},
      {"fd00::%en0/64", "fd00::1%en0", true},
      {"fd00::%en0/64", "fd00::1%en1", false},
      {"fd00::%en0/64", "fd00::1", false},
      {"::/0", "ffff::1", true},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
  };
  for (const auto& m : members) {
    SCOPED_TRACE(m.block + " " + m.address);
    EXPECT_EQ(CIDRv6(m.block).contains(IPv6Address(m.address)), m.contained);
  }

  // The last two rows have a valid length but no valid IPv6 address, so an AddressError is
  // expected.
  const std::vector<BlockCase> errors = {
      {"fd00::/129", "", "fd00::/129"},
      {"fd00::/x", "", "fd00::/x"},
      {"fd00::", "", "fd00::"},
      {"fd00::1::/64", ""},
      {"10.0.0.0/8", ""},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.text);
    try {
      CIDRv6 parsed(c.text);
      ADD_FAILURE() << "parsed as " << parsed.description();
    } catch (const CIDRError& e) {
      EXPECT_EQ(e, CIDRError::invalidCIDR(c.errorCIDR));
    } catch (const AddressError& e) {
      EXPECT_TRUE(c.errorCIDR.empty()) << e.description();
    }
  }
}

TEST(CIDRv6Test, SmallestCoveringBlock) {
  EXPECT_EQ(CIDRv6(IPv6Address("fd00::1"), IPv6Address("fd00::2")).description(), "fd00::/126");
  EXPECT_EQ(CIDRv6(IPv6Address("fd00::1%en0"), IPv6Address("fd00::1%en0")).description(), "fd00::1%en0/128");
  EXPECT_EQ(CIDRv6(IPv6Address("fd00::%en0"), IPv6Address("fd00::ff%en0")).description(), "fd00::%en0/120");
  EXPECT_EQ(CIDRv6(IPv6Address("::"), IPv6Address("ffff::")).description(), "::/0");
  // The ends are 2^64 - 1 and 2^64, next to each other but different in 65 bits, so the prefix is
  // 128 - 65 = 63; the comparison has to span both 64-bit halves.
  EXPECT_EQ(CIDRv6(IPv6Address("::ffff:ffff:ffff:ffff"), IPv6Address("0:0:0:1::")).description(), "::/63");
  struct Bad {
    std::string lower, upper;
  };
  // The second and third ranges are in numeric order and fail because the zones differ.
  for (const auto& b :
       std::vector<Bad>{{"fd00::2", "fd00::1"}, {"fd00::1%en0", "fd00::2"}, {"fd00::1%a", "fd00::2%b"}}) {
    SCOPED_TRACE(b.lower + " " + b.upper);
    try {
      CIDRv6(IPv6Address(b.lower), IPv6Address(b.upper));
      ADD_FAILURE() << "range accepted";
    } catch (const CIDRError& e) {
      EXPECT_EQ(e, CIDRError::invalidAddressRange(b.lower, b.upper));
    }
  }
}

TEST(CIDRTest, ChoiceOfFamilies) {
  EXPECT_TRUE(std::holds_alternative<CIDRv4>(CIDR("10.1.2.3/8").value()));
  EXPECT_TRUE(std::holds_alternative<CIDRv6>(CIDR("fd00::/8").value()));
  for (std::string bad : {"junk", "10.0.0.256/24", "10.0.0.0/33", "fd00::/129", ""}) {
    SCOPED_TRACE(bad);
    try {
      CIDR block(bad);
      ADD_FAILURE() << "parsed as " << block.description();
    } catch (const CIDRError& e) {
      EXPECT_EQ(e, CIDRError::invalidCIDR(bad));  // member errors are dropped
    }
  }

  CIDR fromParts(IPAddress("10.0.0.5"), Prefix(24));
  EXPECT_TRUE(fromParts.contains(IPAddress("10.0.0.9")));
  // An IPv4 address mapped into IPv6 is not treated as a member of an IPv4 block.
  EXPECT_FALSE(fromParts.contains(IPAddress("::ffff:10.0.0.9")));
  EXPECT_EQ(fromParts.lower(), IPAddress("10.0.0.0"));
  EXPECT_EQ(fromParts.upper(), IPAddress("10.0.0.255"));
  EXPECT_EQ(fromParts.address(), IPAddress("10.0.0.5"));
  EXPECT_EQ(fromParts.prefix(), Prefix(24));
  EXPECT_EQ(CIDR(IPAddress("fd00::1"), Prefix(64)).description(), "fd00::1/64");
  // The limit follows the family: 33 is too long for IPv4, 128 is fine for IPv6 and 129 is not.
  EXPECT_THROW(CIDR(IPAddress("10.0.0.5"), Prefix(33)), CIDRError);
  EXPECT_NO_THROW(CIDR(IPAddress("fd00::5"), Prefix(128)));
  EXPECT_THROW(CIDR(IPAddress("fd00::5"), Prefix(129)), CIDRError);

  EXPECT_EQ(CIDR(IPAddress("10.0.0.1"), IPAddress("10.0.0.2")).description(), "10.0.0.0/30");
  EXPECT_EQ(CIDR(IPAddress("fd00::1"), IPAddress("fd00::2")).description(), "fd00::/126");
  try {
    CIDR(IPAddress("10.0.0.1"), IPAddress("::1"));
    ADD_FAILURE() << "mixed families accepted";
  } catch (const CIDRError& e) {
    EXPECT_EQ(e, CIDRError::invalidAddressRange("10.0.0.1", "::1"));
  }
  EXPECT_EQ(CIDR(IPAddress("fe80::1%en0"), Prefix(64)).upper().description(),
            "fe80::ffff:ffff:ffff:ffff%en0");

  std::unordered_set<CIDR> set{CIDR("10.0.0.0/24"), CIDR("10.0.0.0/24"), CIDR("10.0.0.0/25"),
                               CIDR("fd00::/24")};
  EXPECT_EQ(set.size(), 3u);
}

TEST(CIDRTest, JSONForms) {
  // A prefix is encoded as an object, a block as its plain text.
  EXPECT_EQ(JSONCoding::encode(Prefix(24)), R"({"length":24})");
  EXPECT_EQ(JSONCoding::decode<Prefix>(R"({"length":200})"), Prefix(200));  // no range check
  EXPECT_EQ(JSONCoding::encode(CIDRv4("10.0.0.0/24")), R"("10.0.0.0/24")");
  EXPECT_EQ(JSONCoding::encode(CIDRv6("fe80::1%en0/64")), R"("fe80::1%en0/64")");
  EXPECT_EQ(JSONCoding::encode(CIDR("fd00::/8")), R"("fd00::/8")");
  EXPECT_EQ(JSONCoding::decode<CIDRv4>(R"("10.0.0.0/24")"), CIDRv4("10.0.0.0/24"));
  EXPECT_EQ(JSONCoding::decode<CIDR>(R"("fd00::/8")"), CIDR("fd00::/8"));
  // Decoding reports errors as the constructors do: for CIDRv4 a bad length is a CIDRError and a
  // bad octet an AddressError, while CIDR gives a CIDRError for text that neither family can
  // parse.
  EXPECT_THROW(JSONCoding::decode<CIDRv4>(R"("10.0.0.0/33")"), CIDRError);
  EXPECT_THROW(JSONCoding::decode<CIDRv4>(R"("10.0.0.256/24")"), AddressError);
  EXPECT_THROW(JSONCoding::decode<CIDR>(R"("junk")"), CIDRError);
}

}  // namespace
